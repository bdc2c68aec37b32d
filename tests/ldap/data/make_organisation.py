#!/usr/bin/python3
"""Writes the organisation-style test tree from one description:

  organisation.json              the directory file (tree ORG), for the file store
  organisation-openldap-389.ldif the same tree in an organisation's own classes
                                 for OpenLDAP and 389 Directory Server
                                 (organization, organizationalUnit,
                                 inetOrgPerson users, device computers,
                                 groupOfNames groups)
  organisation-ad.ldif           the same for Active Directory (organization,
                                 organizationalUnit, user, computer, group)
  organisation-lookups.txt       what the test compares: one line per
                                 lookup, "report COMPUTER|USER" or
                                 "attr OBJECT|ATTRIBUTE"

In the LDIF the client's attributes sit on the organisation's entries through
the auxiliary class qmAuxObject (a container's "DM:Policy", a user's
packages, a group's package); packages, policies and scheduled actions are
QMUTIL's own entries (qmObject). The LDIF's DNs end in @BASE@, which the test
replaces by the base it owns; groups come after their members. Run it again
after a change of the description:
  python3 tests/ldap/data/make_organisation.py
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = "O=Org"
FIRST = ["Ada", "Ben", "Cleo", "Dan", "Eva", "Finn", "Gus", "Hana", "Ivo", "Jana", "Kai", "Lea"]
LAST = ["Abel", "Berg", "Cruz", "Dahl", "Eng", "Falk", "Gray", "Holm"]


class Tree:
    def __init__(self):
        self.objects = {}   # name -> {"kind": ..., "attributes": {...}, "partition": bool}
        self.order = []     # names in the order they are written (parents, members first)

    def add(self, name, kind, partition=False):
        self.objects[name] = {"kind": kind, "attributes": {}, "partition": partition}
        self.order.append(name)
        return name

    def policy_ref(self, name, target, cls, flags=1):
        self.objects[name]["attributes"].setdefault("DM:Policy", []).append(
            {"flags": flags, "target": target, "class": cls})

    def set(self, name, attribute, value):
        self.objects[name]["attributes"][attribute] = value


def describe():
    tree = Tree()
    tree.add(TOP, "organization", partition=True)
    # Departments, two and three levels below the top.
    departments = {
        "OU=Sales." + TOP: ["OU=East.OU=Sales." + TOP, "OU=West.OU=Sales." + TOP,
                            "OU=Lab.OU=East.OU=Sales." + TOP],
        "OU=Engineering." + TOP: ["OU=Build.OU=Engineering." + TOP,
                                  "OU=Agents.OU=Build.OU=Engineering." + TOP],
        "OU=Finance." + TOP: [],
        "OU=Support." + TOP: ["OU=Helpdesk.OU=Support." + TOP],
    }
    containers = []
    for top, below in departments.items():
        containers.append(tree.add(top, "ou", partition=top.startswith("OU=Support")))
        for name in below:
            containers.append(tree.add(name, "ou"))

    def short(name):
        return name.split(".")[0].split("=")[1]

    # The organisation's packages, policies and actions (QMUTIL's entries).
    def package_with(container, label, package_class, policies):
        package = tree.add(f"CN={label} {package_class}.{container}", "qm")
        for policy_name, policy_class, flags in policies:
            if policy_name not in tree.objects:
                tree.add(policy_name, "qm")
                if policy_class == "Scheduled Action":
                    tree.set(policy_name, "QM:SCHED Impersonation", len(tree.order) % 3)
            tree.policy_ref(package, policy_name, policy_class, flags)
        return package

    search_policies = {
        TOP: ("102", 3, 0, "OU=Sales." + TOP),
        "OU=Engineering." + TOP: ("210", 1, 1, None),
        "OU=Support." + TOP: ("012", 2, 0, None),
        "OU=Finance." + TOP: ("20", 0, -2, None),
    }
    for container, (order, kind, levels, ceiling) in search_policies.items():
        label = short(container)
        search = tree.add(f"CN={label} Search Policy.{container}", "qm")
        tree.set(search, "DM:Search Order", [order])
        tree.set(search, "DM:Search Type", kind)
        tree.set(search, "DM:Search Levels", levels)
        if ceiling:
            tree.set(search, "DM:Search DN", [ceiling])
        package = package_with(container, label, "Container Package", [(search, "Search Policy", 1)])
        tree.policy_ref(container, package, "Container Package")

    for container in [TOP] + containers:
        label = short(container)
        if container.startswith("OU=West") or container.startswith("OU=Helpdesk"):
            continue  # containers without packages of their own
        ws = package_with(container, label, "Workstation Package", [
            (f"CN={label} Desktop Policy.{container}", "Workstation Policy", 1),
            (f"CN={label} Printer Policy.{container}", "Printer Policy", 1),
            (f"CN={label} Cleanup.{container}", "Scheduled Action", 1),
            (f"CN={label} Retired Policy.{container}", "Workstation Policy", 0)])
        user = package_with(container, label, "User Package", [
            (f"CN={label} User Policy.{container}", "User Policy", 1),
            (f"CN={label} Login Script.{container}", "Scheduled Action", 1)])
        tree.policy_ref(container, ws, "Workstation Package")
        tree.policy_ref(container, user, "User Package")

    # People and machines: spread over every container, so that each lies
    # two to four levels deep.
    users, computers = [], []
    places = containers
    for i in range(96):
        place = places[i % len(places)]
        name = f"CN={FIRST[i % len(FIRST)]} {LAST[(i // len(FIRST)) % len(LAST)]}.{place}"
        users.append(tree.add(name, "user"))
        if i % 5 == 0:
            tree.set(name, "Telephone", [f"+1 555 {1000 + i}"])
    for i in range(64):
        place = places[(i * 3) % len(places)]
        computers.append(tree.add(f"CN=WS{i:03d}.{place}", "computer"))
        if i % 4 == 0:
            tree.set(computers[-1], "Location", [f"Room {100 + i}"])

    # A few users with packages of their own (on their own entries).
    vip = package_with(TOP, "VIP", "User Package", [("CN=VIP User Policy." + TOP, "User Policy", 1)])
    for name in users[::11]:
        tree.policy_ref(name, vip, "User Package")
    kiosk = package_with(TOP, "Kiosk", "Workstation Package",
                         [("CN=Kiosk Policy." + TOP, "Workstation Policy", 1),
                          ("CN=Kiosk Reset." + TOP, "Scheduled Action", 1)])
    for name in computers[::9]:
        tree.policy_ref(name, kiosk, "Workstation Package")

    # Groups: a staff and a machines group per department, groups across
    # departments, and a group of groups (whose package only its direct
    # members reach: a member's member is no member of it).
    groups = {}
    for top in departments:
        label = short(top)
        staff = tree.add(f"CN={label} Staff.{top}", "group")
        machines = tree.add(f"CN={label} Machines.{top}", "group")
        groups[staff] = [u for u in users if u.endswith(top)]
        groups[machines] = [c for c in computers if c.endswith(top)]
        staff_package = package_with(top, f"{label} Staff", "User Package",
                                     [(f"CN={label} Staff Policy.{top}", "User Policy", 1)])
        tree.policy_ref(staff, staff_package, "User Package")
        machines_package = package_with(top, f"{label} Machines", "Workstation Package",
                                        [(f"CN={label} Machines Policy.{top}", "Workstation Policy", 1),
                                         (f"CN={label} Patch Night.{top}", "Scheduled Action", 1)])
        tree.policy_ref(machines, machines_package, "Workstation Package")
    vpn = tree.add("CN=VPN Users." + TOP, "group")
    groups[vpn] = users[::3]
    vpn_package = package_with(TOP, "VPN", "User Package", [("CN=VPN Policy." + TOP, "User Policy", 1)])
    tree.policy_ref(vpn, vpn_package, "User Package")
    printing = tree.add("CN=Print Users." + TOP, "group")
    groups[printing] = users[1::4]
    laptops = tree.add("CN=Laptops." + TOP, "group")
    groups[laptops] = computers[::2]
    laptop_package = package_with(TOP, "Laptop", "Workstation Package",
                                  [("CN=Laptop Policy." + TOP, "Workstation Policy", 1)])
    tree.policy_ref(laptops, laptop_package, "Workstation Package")
    everyone = tree.add("CN=All Staff." + TOP, "group")
    groups[everyone] = [g for g in groups if g.startswith("CN=") and " Staff." in g and g != everyone]
    all_package = package_with(TOP, "All Staff", "User Package",
                               [("CN=All Staff Policy." + TOP, "User Policy", 1)])
    tree.policy_ref(everyone, all_package, "User Package")
    # Each member's "Group Membership": its direct groups, in the order the
    # groups are written (the order OpenLDAP's memberof overlay keeps).
    for group, members in groups.items():
        for member in members:
            attributes = tree.objects[member]["attributes"]
            attributes.setdefault("Group Membership", {"syntax": 1, "values": []})["values"].append(group)
    return tree, users, computers, groups


def dn_of(name):
    return ",".join(name.split(".")) + ",@BASE@"


def reference_value(reference):
    def escape(text):
        return text.replace("\\", "\\\\").replace("#", "\\#")
    return f"{reference['flags']}#{escape(reference['target'])}#{escape(reference['class'])}"


def ldif(tree, groups, dialect):
    mapped = {"DM:Policy", "Group Membership", "QM:SCHED Impersonation", "DM:Search Order",
              "DM:Search Type", "DM:Search DN", "DM:Search Levels"}
    out = [f"# The organisation-style test tree ({dialect}), written by make_organisation.py:\n"
           "# the organisation's own classes, with qmAuxObject where its entries carry the\n"
           "# client's attributes. @BASE@ stands for the base the test owns.\n"]
    sam = 0
    for name in tree.order:
        entry = tree.objects[name]
        kind, attributes = entry["kind"], entry["attributes"]
        rdn_type, rdn_value = name.split(".")[0].split("=", 1)
        lines = [f"dn: {dn_of(name)}"]
        classes = []
        if kind == "organization":
            classes = ["organization"]
        elif kind == "ou":
            classes = ["organizationalUnit"]
        elif kind == "qm":
            classes = ["qmObject"]
        elif kind == "user":
            classes = ["user"] if dialect == "ad" else ["inetOrgPerson"]
        elif kind == "computer":
            classes = ["computer"] if dialect == "ad" else ["device"]
        elif kind == "group":
            classes = ["group"] if dialect == "ad" else ["groupOfNames"]
        if kind != "qm" and any(a in attributes for a in mapped | {"Telephone", "Location"}):
            classes.append("qmAuxObject")
        if entry["partition"]:
            classes.append("qmPartition")
        lines += [f"objectClass: {c}" for c in classes]
        lines.append(f"{rdn_type.lower()}: {rdn_value}")
        if kind == "user":
            if dialect == "ad":
                sam += 1
                lines.append(f"sAMAccountName: qmorg{sam:04d}")
            else:
                lines.append(f"sn: {rdn_value.split()[-1]}")
        if kind == "computer" and dialect == "ad":
            lines.append(f"sAMAccountName: {rdn_value}$")
        if kind == "group":
            if dialect == "ad":
                sam += 1
                lines.append(f"sAMAccountName: qmorg{sam:04d}")
            lines += [f"member: {dn_of(member)}" for member in groups[name]]
        for attribute, value in attributes.items():
            if attribute == "DM:Policy":
                lines += [f"qmPolicy: {reference_value(r)}" for r in value]
            elif attribute == "QM:SCHED Impersonation":
                lines.append(f"qmSchedImpersonation: {value}")
            elif attribute == "DM:Search Order":
                lines += [f"qmSearchOrder: {v}" for v in value]
            elif attribute == "DM:Search Type":
                lines.append(f"qmSearchType: {value}")
            elif attribute == "DM:Search Levels":
                lines.append(f"qmSearchLevels: {value}")
            elif attribute == "DM:Search DN":
                lines += [f"qmSearchDN: {dn_of(v)}" for v in value]
            elif attribute == "Group Membership":
                continue  # the server's memberOf, from the groups' member
            else:
                text = json.dumps({"name": attribute, "syntax": 2, "values": value}, ensure_ascii=False)
                lines.append(f"qmAttribute: {text}")
        out.append("\n".join(lines) + "\n")
    return "\n".join(out)


def main():
    tree, users, computers, groups = describe()
    objects = []
    for name in tree.order:
        entry = tree.objects[name]
        obj = {"name": name}
        if entry["partition"]:
            obj["partition"] = True
        if entry["attributes"]:
            obj["attributes"] = entry["attributes"]
        objects.append(obj)
    document = {"comment": "The organisation-style test tree (make_organisation.py): the same "
                           "directory as organisation-*.ldif, for the file store.",
                "tree": "ORG", "objects": objects}
    with open(os.path.join(HERE, "organisation.json"), "w") as out:
        json.dump(document, out, indent=1, ensure_ascii=False)
        out.write("\n")
    with open(os.path.join(HERE, "organisation-openldap-389.ldif"), "w") as out:
        out.write(ldif(tree, groups, "openldap-389"))
    with open(os.path.join(HERE, "organisation-ad.ldif"), "w") as out:
        out.write(ldif(tree, groups, "ad"))
    lookups = []
    # Every computer with a user (and so every user with a computer): the
    # report's lookups of both scopes; then attribute reads of each.
    for i in range(max(len(users), len(computers))):
        lookups.append(f"report {computers[i % len(computers)]}|{users[i % len(users)]}")
    for name in users + computers + list(groups):
        for attribute in ("Group Membership", "DM:Policy"):
            lookups.append(f"attr {name}|{attribute}")
    for name in users[::5]:
        lookups.append(f"attr {name}|Telephone")
    with open(os.path.join(HERE, "organisation-lookups.txt"), "w") as out:
        out.write("\n".join(lookups) + "\n")
    print(f"{len(tree.order)} objects, {len(users)} users, {len(computers)} computers, "
          f"{len(groups)} groups, {len(lookups)} lookups")


if __name__ == "__main__":
    main()
