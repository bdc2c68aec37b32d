// qmutil plan and who-gets: the fleet's answers against `report` and
// `resolve` run one object at a time (each with an empty cache of its own,
// so that each discovers the object's own search policy), the exit
// statuses, the HTML page in headless chromium, and what a run leaves
// behind: nothing, even when a signal ends it.
#include "tool_runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>

namespace {

// The package and the policy that LabChange parts from each other: the package stays, but no
// longer refers to the policy.
const std::string kLabPackage = "CN=Lab Workstation Package.OU=Lab.OU=East.OU=Sales.O=Corp";
const std::string kLabPolicy = "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp";

// An empty part is found in any text, so a case with the message "" puts no condition on the
// output.
bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Lets names that differ only in case compare equal: "CN=Lab" becomes "cn=lab". ASCII letters
// alone are changed; other bytes, such as those of UTF-8 sequences, stay as they are.
std::string Folded(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Parsed anew on each call, so a test can edit the document it gets without touching that of
// another.
nlohmann::json Sample()
{
    return nlohmann::json::parse(ReadWhole(QM_SAMPLE_DIRECTORY));
}

// The names that begin with "CN=", in either case. Packages and policies are named so too and are
// thus among the objects reported on, not just workstations and users.
std::vector<std::string> LeafObjects(const nlohmann::json &document)
{
    std::vector<std::string> names;
    for (const nlohmann::json &object : document["objects"]) {
        const std::string name = object["name"];
        // The size test comes first: it makes the three indexes valid and leaves out a bare "CN=".
        if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'N' || name[1] == 'n') && name[2] == '=')
            names.push_back(name);
    }
    return names;
}

// The sample with the Lab package's reference to its Desktop Policy gone.
nlohmann::json LabChange()
{
    nlohmann::json document = Sample();
    // Guards against a sample in which the reference is no longer there, when the "changed"
    // directory would equal the old one. It is checked with EXPECT because the fatal ASSERT macros
    // cannot be used in a function that returns a value.
    bool changed = false;
    for (nlohmann::json &object : document["objects"]) {
        // Every other object is left as it is, so a difference in the answers can come from this
        // one reference alone.
        if (object["name"] != kLabPackage) continue;
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json &reference : object["attributes"]["DM:Policy"])
            if (reference["target"] != kLabPolicy) kept.push_back(reference);
            else changed = true;
        object["attributes"]["DM:Policy"] = kept;
    }
    EXPECT_TRUE(changed);
    return document;
}

// One subject of a report: the first policy of each class, every policy of
// each class (name and place), the scheduled actions.
struct Answers {
    // Spelled as the report prints it; whoever compares has to fold it first.
    std::map<std::string, std::string> first;                       // class -> policy ("" none)
    // A set, so a policy that arrives through several places counts once. This is the form for
    // telling which policies an object gains or loses.
    std::map<std::string, std::set<std::string>> all;               // class -> folded names
    // The same policies unfolded, with one entry for each place they come through, in the order of
    // the report.
    std::map<std::string, std::vector<nlohmann::json>> all_entries; // class -> entries
    std::set<std::string> actions;
};

// Adds to the tool fixture a way to get the answers for one object at a time, as the measure for
// what the fleet commands say of all objects at once.
class FleetTest : public ToolTest {
protected:
    // report OBJECT --user OBJECT on DIRECTORY, with an empty cache of its
    // own: [0] the workstation scope, [1] the user scope.
    std::vector<Answers> ReportOf(const std::string &object, const std::string &directory)
    {
        // A new file name for each call, report-1.sqlite, report-2.sqlite and so on. With a shared
        // store the search policy cached for one object could answer for the next.
        SetEnvironment("QM_REGISTRY", Path("report-" + std::to_string(++runs_) + ".sqlite"));
        // The same object is given as the workstation and as the user, so one run covers both
        // scopes, whatever kind of object it is.
        const ToolRun run = Run({"report", object, "--user", object, "--directory", directory, "--json"});
        std::vector<Answers> answers(2);
        // Status 1 is accepted too. Like the check in LabChange this cannot be an ASSERT, because
        // the function returns a value.
        EXPECT_TRUE(run.status == 0 || run.status == 1) << Shown(run);
        const nlohmann::json document = run.Json();
        for (const nlohmann::json &subject : document["subjects"]) {
            // The index follows kScopes: 0 is the workstation, 1 the user. The loops of the tests
            // rely on the two agreeing.
            Answers &answer = answers[subject["scope"] == "user" ? 1 : 0];
            for (const nlohmann::json &lookups : subject["classes"]) {
                const std::string policy_class = lookups["policy_class"];
                // Null in the report becomes "", so "no policy" can be compared like a name. The
                // class gets its entry in `first` even then, which lets callers use at() for any
                // class that has entries.
                answer.first[policy_class] = lookups["first"]["policy"].is_string() ? lookups["first"]["policy"] : "";
                for (const nlohmann::json &entry : lookups["all"]["policies"]) {
                    answer.all[policy_class].insert(Folded(entry["name"]));
                    answer.all_entries[policy_class].push_back(entry);
                }
            }
            for (const nlohmann::json &action : subject["scheduled_actions"]["actions"])
                answer.actions.insert(Folded(action["name"]));
        }
        // Back to the shared store, so that later runs in the same test do not go on with this
        // object's private one.
        SetEnvironment("QM_REGISTRY", Path("registry.sqlite"));
        return answers;
    }
    // Counts the private stores of one test, for the reports and for the single resolve runs
    // alike, so that no number is used twice. It starts at 0 in each test, as googletest makes a
    // new fixture object for each.
    int runs_ = 0;
};

// The order has to match the indexes that ReportOf fills.
const char *const kScopes[] = {"workstation", "user"};

// Builds the same set of changes in two ways, once from a single plan run and once from two
// reports for each leaf object. Their equality shows both that the plan misses no change and that
// it invents none.
TEST_F(FleetTest, PlanOfTheLabChangeListsWhatEachObjectsReportsChange)
{
    WriteWhole(Path("sample.json"), Sample().dump(1));
    WriteWhole(Path("new.json"), LabChange().dump(1));
    const ToolRun run = Run({"plan", Path("new.json"), "--directory", Path("sample.json"), "--json", "--jobs", "3"});
    // As with diff, 1 means that there are differences. The test stops on anything else, since the
    // document would then not be the plan that the rest reads.
    ASSERT_EQ(run.status, 1) << Shown(run);
    const nlohmann::json plan = run.Json();

    // The plan's first-policy, list and action changes, object by object.
    using Change = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
    std::set<Change> planned; // scope, kind, class, name, object, instead
    for (const nlohmann::json &group : plan["groups"]) {
        const std::string kind = group["kind"];
        // A kind that is not known here fails the test instead of being skipped unseen. "moved" is
        // known but left out below, because the sets taken from the reports hold names without
        // places and cannot show it.
        ASSERT_TRUE(kind == "first" || kind == "list" || kind == "actions" || kind == "moved") << group.dump(1);
        for (const nlohmann::json &member : group["objects"]) {
            std::string name, instead;
            if (kind == "first") {
                // For a first policy the name is the one the object had before and `instead` the
                // one it gets. Either may be "" when there is none, so a policy newly gained has
                // an empty name.
                name = group["policy"].is_string() ? group["policy"] : "";
                instead = member["after"].is_object() ? member["after"]["name"] : "";
            } else if (kind == "list") {
                // The change word is joined to the name, as in "cn=... lost", to match the strings
                // built from the reports below.
                name = group["policy"].get<std::string>() + " " + group["change"].get<std::string>();
            } else if (kind == "actions") {
                name = group["action"].get<std::string>() + " " + group["change"].get<std::string>();
            } else {
                continue;
            }
            // Groups of actions have no policy class, and value() gives "" for them, as the
            // reports' side does. Object names are not folded: both sides have to spell them as
            // the directory does.
            planned.insert({group["scope"], kind, group.value("policy_class", ""), Folded(name), member["object"],
                            Folded(instead)});
        }
    }

    // The same from the reports of every leaf object, one at a time.
    std::set<Change> reported;
    // Counted from the reports, so that the numbers expected in the text further down do not come
    // from the plan itself.
    size_t lose_lab = 0;
    for (const std::string &object : LeafObjects(Sample())) {
        // Two reports on the same object, which differ in nothing but the directory they read.
        const std::vector<Answers> before = ReportOf(object, Path("sample.json"));
        const std::vector<Answers> after = ReportOf(object, Path("new.json"));
        for (size_t scope = 0; scope < 2; ++scope) {
            // The classes of both sides together. A class that one report lacks counts as "" or as
            // an empty list there, so a class that appears or vanishes shows up as a change.
            std::set<std::string> classes;
            for (const auto &[policy_class, name] : before[scope].first) classes.insert(policy_class);
            for (const auto &[policy_class, name] : after[scope].first) classes.insert(policy_class);
            for (const std::string &policy_class : classes) {
                const std::string was = before[scope].first.count(policy_class) ? before[scope].first.at(policy_class) : "";
                const std::string gets = after[scope].first.count(policy_class) ? after[scope].first.at(policy_class) : "";
                // Folded first, so a policy that is merely spelled in another case does not count
                // as a change.
                if (Folded(was) != Folded(gets)) {
                    reported.insert({kScopes[scope], "first", policy_class, Folded(was), object, Folded(gets)});
                    lose_lab += Folded(was) == Folded(kLabPolicy);
                }
                // Stands in for the list of a missing class. It has to be a named set, since the
                // references below may be bound to it and are used until the end of this class.
                const std::set<std::string> none;
                const std::set<std::string> &list_before =
                    before[scope].all.count(policy_class) ? before[scope].all.at(policy_class) : none;
                const std::set<std::string> &list_after =
                    after[scope].all.count(policy_class) ? after[scope].all.at(policy_class) : none;
                // The two loops take the difference in both directions: what was there and is gone
                // is "lost", what is there and was not is "gained". The names are folded already,
                // in ReportOf.
                for (const std::string &name : list_before)
                    if (!list_after.count(name))
                        reported.insert({kScopes[scope], "list", policy_class, name + " lost", object, ""});
                for (const std::string &name : list_after)
                    if (!list_before.count(name))
                        reported.insert({kScopes[scope], "list", policy_class, name + " gained", object, ""});
            }
            for (const std::string &name : before[scope].actions)
                if (!after[scope].actions.count(name))
                    reported.insert({kScopes[scope], "actions", "", name + " lost", object, ""});
            for (const std::string &name : after[scope].actions)
                if (!before[scope].actions.count(name))
                    reported.insert({kScopes[scope], "actions", "", name + " gained", object, ""});
        }
    }
    // Without this the test could pass on two empty sets, or look for a line about 0 workstations.
    EXPECT_GT(lose_lab, 0u);
    EXPECT_EQ(planned, reported);

    // The text says it in one line per group, with what they get instead.
    const ToolRun text = Run({"plan", Path("new.json"), "--directory", Path("sample.json"), "--quiet"});
    EXPECT_EQ(text.status, 1) << Shown(text);
    // The same number stands twice in the line: each object that loses the Lab policy falls back
    // to the Sales one, further up.
    EXPECT_TRUE(Contains(text.out, kLabPolicy + ", first \"Workstation Policy\": " + std::to_string(lose_lab) +
                                       " workstations lose it, " + std::to_string(lose_lab) +
                                       " of them get CN=Sales Desktop Policy.OU=Sales.O=Corp instead\n"))
        << text.out;
    // With --quiet a run without trouble writes nothing at all to stderr.
    EXPECT_EQ(text.err, "");
}

// Turns the question round. The reports say what each object gets, who-gets says which objects get
// a policy, and both are brought into one map form so that they can be compared directly. Single
// resolve runs then check the first policies a third way.
TEST_F(FleetTest, WhoGetsOfEveryPolicyAgreesWithTheReportsAndWithResolve)
{
    const nlohmann::json sample = Sample();
    WriteWhole(Path("sample.json"), sample.dump(1));
    // The policies: what a package names with a class of neither packages,
    // scheduled actions nor search policies.
    std::set<std::string> policies;
    for (const nlohmann::json &object : sample["objects"]) {
        if (!object.contains("attributes") || !object["attributes"].contains("DM:Policy")) continue;
        nlohmann::json references = object["attributes"]["DM:Policy"];
        // "DM:Policy" comes in three shapes: a list of references, an object with the list under
        // "values", and a single reference. All are made into a list, so the loop below needs one
        // form only.
        if (references.is_object()) references = references.contains("values") ? references["values"] : nlohmann::json::array({references});
        for (const nlohmann::json &reference : references) {
            if (!reference["class"].is_string() || !reference["target"].is_string()) continue;
            const std::string policy_class = reference["class"];
            // References between packages and to search policies or scheduled actions are no
            // policies that an object gets, so asking who gets them as a policy would not match
            // the reports.
            if (Contains(policy_class, "Package") || policy_class == "Scheduled Action" || policy_class == "Search Policy")
                continue;
            policies.insert(reference["target"]);
        }
    }
    // An empty or nearly empty set would make the comparison below hold without testing much.
    ASSERT_GT(policies.size(), 5u);

    // Expected, from the reports: (policy, object, scope, class, first) and
    // the places it comes through.
    using Reach = std::tuple<std::string, std::string, std::string, std::string, bool>;
    // The places are a vector, so their order counts: who-gets has to name the ways in which a
    // policy arrives in the same order as the report does.
    std::map<Reach, std::vector<std::string>> reported;
    std::map<std::tuple<std::string, std::string, std::string>, std::string> first_reported; // object, scope, class
    for (const std::string &object : LeafObjects(sample)) {
        const std::vector<Answers> answers = ReportOf(object, Path("sample.json"));
        for (size_t scope = 0; scope < 2; ++scope)
            for (const auto &[policy_class, entries] : answers[scope].all_entries) {
                // Noted before entries are sorted out, so it covers each class in which the object
                // gets any policy.
                first_reported[{object, kScopes[scope], policy_class}] = answers[scope].first.at(policy_class);
                for (const nlohmann::json &entry : entries) {
                    const std::string name = entry["name"];
                    if (!policies.count(name)) continue;
                    // Being first is part of the key. A policy that both sides know, but that just
                    // one of them calls the first, therefore makes the maps differ.
                    const bool first = Folded(answers[scope].first.at(policy_class)) == Folded(name);
                    // One string for each way: kind, place and package. Without a package the last
                    // part is empty and a trailing blank stays, just as on the who-gets side.
                    reported[{Folded(name), object, kScopes[scope], policy_class, first}].push_back(
                        entry["from"]["kind"].get<std::string>() + " " + entry["from"]["place"].get<std::string>() +
                        " " + (entry["from"]["package"].is_string() ? entry["from"]["package"].get<std::string>() : ""));
                }
            }
    }

    std::map<Reach, std::vector<std::string>> answered;
    std::map<std::tuple<std::string, std::string, std::string>, std::string> first_answered;
    for (const std::string &policy : policies) {
        const ToolRun run = Run({"who-gets", policy, "--directory", Path("sample.json"), "--json"});
        ASSERT_EQ(run.status, 0) << Shown(run);
        const nlohmann::json document = run.Json();
        for (const nlohmann::json &reach : document["reaches"]) {
            // An object can also be reached because its search passes the name as a place or in
            // the discovery. Such reaches are not in the reports' lists of policies.
            if (reach["as"] != "policy") continue;
            std::vector<std::string> &paths = answered[{Folded(policy), reach["object"], reach["scope"],
                                                        reach["policy_class"], reach["first"].get<bool>()}];
            for (const nlohmann::json &path : reach["paths"])
                paths.push_back(path["kind"].get<std::string>() + " " + path["place"].get<std::string>() + " " +
                                (path["package"].is_string() ? path["package"].get<std::string>() : ""));
            // Collected for the comparison with resolve below; here the policy is the name that
            // was asked for.
            if (reach["first"].get<bool>())
                first_answered[{reach["object"], reach["scope"], reach["policy_class"]}] = policy;
        }
    }
    EXPECT_EQ(answered, reported);

    // And the first policies once more against single resolve runs (the
    // export QMGetAssociatedObject on its own), for the sample's classes.
    size_t compared = 0;
    // Driven by what the reports gave, not by what who-gets answered, so a first policy that
    // who-gets left out is noticed.
    for (const auto &[key, policy] : first_reported) {
        const auto &[object, scope, policy_class] = key;
        SetEnvironment("QM_REGISTRY", Path("resolve-" + std::to_string(++runs_) + ".sqlite"));
        const ToolRun run = Run({"resolve", object, "--directory", Path("sample.json"), "--scope", scope,
                                 "--package-class", scope == "user" ? "User Package" : "Workstation Package",
                                 "--policy-class", policy_class, "--json"});
        const nlohmann::json answer = run.Json();
        const std::string resolved = answer["policy"].is_string() ? answer["policy"].get<std::string>() : "";
        // No answer from the fleet becomes "", the same as a resolve run without a policy.
        const auto found = first_answered.find(key);
        const std::string fleet = found == first_answered.end() ? "" : found->second;
        EXPECT_EQ(Folded(resolved), Folded(fleet)) << object << " " << scope << " " << policy_class;
        ++compared;
    }
    // Keeps the loop from passing on a handful of comparisons if the reports should come out
    // nearly empty.
    EXPECT_GT(compared, 40u);
}

TEST_F(FleetTest, GroupedDiscoveryAnswersAsEachObjectDiscoveringAlone)
{
    WriteWhole(Path("sample.json"), Sample().dump(1));
    WriteWhole(Path("new.json"), LabChange().dump(1));
    // Engineering's search type 1, Support's 2 and Research's negative
    // levels give each container a ceiling of its own: a group per
    // container, discovered once, must answer as every object alone.
    for (const std::string &name : {std::string("OU=Engineering.O=Corp"), std::string("OU=Support.O=Corp"),
                                    std::string("OU=Research.O=Corp"), std::string("OU=East.OU=Sales.O=Corp")}) {
        // Four jobs against --one-at-a-time. The reaches are an array and are compared in order,
        // so the result may not depend on which worker is done first either.
        const ToolRun grouped = Run({"who-gets", name, "--directory", Path("sample.json"), "--json", "--jobs", "4"});
        const ToolRun alone = Run({"who-gets", name, "--directory", Path("sample.json"), "--json", "--one-at-a-time"});
        ASSERT_EQ(grouped.status, 0) << Shown(grouped);
        EXPECT_EQ(grouped.Json()["reaches"], alone.Json()["reaches"]) << name;
        // Two empty answers would be equal as well.
        EXPECT_FALSE(grouped.Json()["reaches"].empty()) << name;
    }
    // The same check for plan, where the grouping has to hold on both the old and the new
    // directory.
    const ToolRun grouped = Run({"plan", Path("new.json"), "--directory", Path("sample.json"), "--json"});
    const ToolRun alone = Run({"plan", Path("new.json"), "--directory", Path("sample.json"), "--json", "--one-at-a-time"});
    EXPECT_EQ(grouped.Json()["groups"], alone.Json()["groups"]);
}

TEST_F(FleetTest, SearchPolicyChangesAndObjectsMissingOnOneSideAreGroups)
{
    nlohmann::json document = Sample();
    // Corp's search policy climbs containers first; WS2 is gone.
    nlohmann::json objects = nlohmann::json::array();
    // The elements are changed in place and then copied into the new list, so the edit has to come
    // before push_back. The list replaces the old one after the loop, since the loop still walks
    // over it.
    for (nlohmann::json &object : document["objects"]) {
        if (object["name"] == "CN=WS2.OU=Sales.O=Corp") continue;
        // "210" is read as containers, groups, object, which the `after` text of the group is
        // checked for below.
        if (object["name"] == "CN=Corp Search Policy.O=Corp") object["attributes"]["DM:Search Order"] = {"210"};
        objects.push_back(object);
    }
    document["objects"] = objects;
    WriteWhole(Path("new.json"), document.dump(1));
    const ToolRun run = Run({"plan", Path("new.json"), "--json"});
    ASSERT_EQ(run.status, 1) << Shown(run);
    // The checks inside the loop run only for groups that turn up. These flags make the test fail
    // if one of the kinds never does.
    bool search_policy = false, missing = false;
    std::set<std::string> scopes;
    const nlohmann::json plan = run.Json();
    for (const nlohmann::json &group : plan["groups"]) {
        if (group["kind"] == "search_policy") {
            search_policy = true;
            EXPECT_TRUE(Contains(group["before"], "order groups, object, containers")) << group["before"];
            EXPECT_TRUE(Contains(group["after"], "order containers, groups, object")) << group["after"];
        }
        // An object that one directory lacks is reported as a failure with code -601 on that side,
        // instead of as a loss of each of its policies.
        if (group["kind"] == "failure" && Contains(group["after"], "not in the directory (-601")) {
            // In both scopes: WS2 alone.
            missing = true;
            EXPECT_NE(group["change"], "with the directory as it is only");
            // One object to a group: the other objects still exist on both sides, so none may slip
            // in here.
            ASSERT_EQ(group["objects"].size(), 1u) << group.dump(1);
            EXPECT_EQ(group["objects"][0]["object"], "CN=WS2.OU=Sales.O=Corp");
            scopes.insert(group["scope"]);
        }
    }
    EXPECT_TRUE(search_policy);
    EXPECT_TRUE(missing);
    // The failure is grouped by scope, so WS2 appears twice, once for each.
    EXPECT_EQ(scopes, (std::set<std::string>{"user", "workstation"}));
}

TEST_F(FleetTest, ExitStatusesAsDiffs)
{
    WriteWhole(Path("sample.json"), Sample().dump(1));
    WriteWhole(Path("new.json"), LabChange().dump(1));
    // Cut off in the middle of the list, so it is a file that exists but cannot be parsed, unlike
    // absent.json.
    WriteWhole(Path("broken.json"), "{ \"tree\": \"CORP\", \"objects\": [ ");
    // One run and what it has to give. The message is a part of stderr; "" asks for nothing there.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char *message;
    };
    // The statuses follow diff: 0 for no difference, 1 for differences or a name that is not
    // found, 2 for trouble. The same change gives 0 under OU=Engineering, which it does not touch,
    // and 1 under OU=Lab, so --under narrows the status as well as the list.
    const Case cases[] = {
        {{"plan", Path("sample.json"), "--directory", Path("sample.json")}, 0, ""},
        {{"plan", Path("new.json")}, 1, ""},
        {{"plan", Path("new.json"), "--under", "OU=Engineering.O=Corp"}, 0, ""},
        {{"plan", Path("new.json"), "--under", "OU=Lab.OU=East.OU=Sales.O=Corp"}, 1, ""},
        {{"plan"}, 2, "missing NEW"},
        {{"plan", Path("absent.json")}, 2, "NEW cannot be read"},
        {{"plan", Path("broken.json")}, 2, "NEW cannot be read"},
        {{"plan", Path("new.json"), "--directory", Path("broken.json")}, 2, "directory file refused"},
        {{"plan", Path("new.json"), "--jobs", "0"}, 2, "--jobs"},
        {{"plan", Path("new.json"), "--bogus"}, 2, "--bogus"},
        {{"plan", "ldap://127.0.0.1:1/o=x"}, 2, "not a server"},
        {{"who-gets", "CN=Nobody.O=Corp"}, 1, "not in the directory"},
        {{"who-gets"}, 2, "missing NAME"},
    };
    for (const Case &c : cases) {
        const ToolRun run = Run(c.arguments);
        // The failure message shows the second argument only if there is one: two of the cases
        // consist of the command alone.
        EXPECT_EQ(run.status, c.status) << c.arguments.front() << " " << (c.arguments.size() > 1 ? c.arguments[1] : "")
                                        << "\n" << Shown(run);
        EXPECT_TRUE(Contains(run.err, c.message)) << Shown(run);
    }
    // With --json trouble is a document too, with its exit status.
    const ToolRun run = Run({"plan", Path("absent.json"), "--json"});
    EXPECT_EQ(run.status, 2);
    // The document repeats the exit status, so a caller that has nothing but the output can still
    // tell trouble from differences.
    EXPECT_EQ(run.Json()["exit"], 2);
    EXPECT_EQ(run.Json()["error"]["kind"], "failure");
}

TEST_F(FleetTest, WhoGetsAContainerThatIsNoObjectOfTheDirectory)
{
    // OU=Implicit.O=T holds W but is not an object itself: the climb reads
    // it all the same.
    WriteWhole(Path("implicit.json"), R"({ "tree": "T", "objects": [
        { "name": "O=T", "attributes": { "DM:Policy": [ { "flags": 1, "target": "CN=P.O=T", "class": "Workstation Package" } ] } },
        { "name": "CN=P.O=T", "attributes": { "DM:Policy": [ { "flags": 1, "target": "CN=Top.O=T", "class": "Desktop Policy" } ] } },
        { "name": "CN=Top.O=T" },
        { "name": "CN=W.OU=Implicit.O=T" } ] })");
    const ToolRun run = Run({"who-gets", "OU=Implicit.O=T", "--directory", Path("implicit.json"), "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const nlohmann::json document = run.Json();
    // Two scopes times two uses, as a place searched and in the discovery, give the four strings
    // expected for W. The package and the policy lie directly under O=T, so their searches do not
    // pass OU=Implicit and they must not appear.
    std::set<std::string> read;
    for (const nlohmann::json &reach : document["reaches"])
        read.insert(reach["object"].get<std::string>() + " " + reach["scope"].get<std::string>() + " " +
                    reach["as"].get<std::string>());
    EXPECT_EQ(read, (std::set<std::string>{"CN=W.OU=Implicit.O=T workstation place", "CN=W.OU=Implicit.O=T user place",
                                           "CN=W.OU=Implicit.O=T workstation discovery",
                                           "CN=W.OU=Implicit.O=T user discovery"}))
        << document.dump(1);
    // A name that nothing reads and the directory does not hold.
    const ToolRun wrong = Run({"who-gets", "OU=Nowhere.O=T", "--directory", Path("implicit.json")});
    // The contrast to the run above: a container without an object of its own is accepted because
    // some object's search reads it, while a name without either is an error.
    EXPECT_EQ(wrong.status, 1) << Shown(wrong);
    EXPECT_TRUE(Contains(wrong.err, "OU=Nowhere.O=T is not in the directory")) << Shown(wrong);
}

// A folder that cannot be opened counts as not empty, so a check on a missing folder fails instead
// of passing by accident. The entries "." and ".." are in any folder and do not count.
bool FolderEmpty(const std::string &path)
{
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) return false;
    bool empty = true;
    while (dirent *entry = readdir(folder))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") empty = false;
    closedir(folder);
    return empty;
}

TEST_F(FleetTest, APlanChangesNeitherTheCacheNorTheFiles)
{
    WriteWhole(Path("sample.json"), Sample().dump(1));
    WriteWhole(Path("new.json"), LabChange().dump(1));
    // The machine's cache holds an entry of Engineering's.
    const ToolRun cached = Run({"cache", "CN=Build7.OU=Agents.OU=Build.OU=Engineering.O=Corp", "--scope",
                                "workstation", "--directory", Path("sample.json")});
    ASSERT_EQ(cached.status, 0) << Shown(cached);
    mkdir(Path("tmp").c_str(), 0700);
    // Sends the private copies of the runs to a folder that holds nothing else, so that whatever
    // is left there comes from them.
    SetEnvironment("TMPDIR", Path("tmp"));
    // The exact bytes before the runs. Comparing bytes also catches a store that was opened for
    // writing and changed without any entry looking different.
    const std::string cache = ReadWhole(Path("registry.sqlite")), sample = ReadWhole(Path("sample.json")),
                      proposed = ReadWhole(Path("new.json"));
    const std::string shown = Run({"show-cache"}).out;
    ASSERT_FALSE(cache.empty());
    for (const char *command : {"plan", "who-gets"}) {
        // Made a std::string first, as comparing two character pointers would compare addresses.
        // The HTML page goes next to the tmp folder and not into it, since it is meant to stay.
        const ToolRun run = command == std::string("plan")
                                ? Run({"plan", Path("new.json"), "--directory", Path("sample.json"), "--html", Path("p.html")})
                                : Run({"who-gets", kLabPolicy, "--directory", Path("sample.json")});
        EXPECT_TRUE(run.status == 0 || run.status == 1) << Shown(run);
        EXPECT_EQ(ReadWhole(Path("registry.sqlite")), cache) << command;
        EXPECT_EQ(ReadWhole(Path("sample.json")), sample) << command;
        EXPECT_EQ(ReadWhole(Path("new.json")), proposed) << command;
        EXPECT_TRUE(FolderEmpty(Path("tmp"))) << command << ": a private copy is left in " << Path("tmp");
    }
    // The entries as the tool itself shows them, compared once more after both commands.
    EXPECT_EQ(Run({"show-cache"}).out, shown);
}

// A directory of `containers` containers of `per` workstations each.
std::string LargeDirectory(int containers, int per)
{
    // Three objects at the top and then 1 + `per` for each container: (20, 10) gives 3 + 20 * 11 =
    // 223. A single policy at the top reaches all the workstations through one package.
    nlohmann::json objects = nlohmann::json::array();
    objects.push_back({{"name", "O=Big"},
                       {"attributes",
                        {{"DM:Policy", {{{"flags", 1}, {"target", "CN=Big Package.O=Big"}, {"class", "Workstation Package"}}}}}}});
    objects.push_back({{"name", "CN=Big Package.O=Big"},
                       {"attributes",
                        {{"DM:Policy", {{{"flags", 1}, {"target", "CN=Big Policy.O=Big"}, {"class", "Desktop Policy"}}}}}}});
    objects.push_back({{"name", "CN=Big Policy.O=Big"}});
    for (int c = 0; c < containers; ++c) {
        // Numbered from 0, so a directory with one container more has all those of the smaller one
        // and adds the last. Two calls that differ by 1 thus give a plan a small change in a large
        // tree.
        objects.push_back({{"name", "OU=C" + std::to_string(c) + ".O=Big"}});
        for (int w = 0; w < per; ++w)
            objects.push_back({{"name", "CN=W" + std::to_string(w) + ".OU=C" + std::to_string(c) + ".O=Big"}});
    }
    return nlohmann::json({{"tree", "BIG"}, {"objects", objects}}).dump();
}

TEST_F(FleetTest, ASignalMidRunLeavesNoPrivateCopy)
{
    // 300 * 20 = 6000 workstations, enough work that the run is still going when its files are
    // found and the signal is sent.
    WriteWhole(Path("big.json"), LargeDirectory(300, 20));
    WriteWhole(Path("big-new.json"), LargeDirectory(301, 20));
    for (int signal_number : {SIGINT, SIGTERM}) {
        const std::string temporary = Path("tmp-" + std::to_string(signal_number));
        ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
        // Started here with posix_spawn because the test needs the process id while the tool is
        // still running.
        std::vector<std::string> texts = {QM_TOOL_PROGRAM, "plan", Path("big-new.json"), "--directory", Path("big.json"),
                                          "--jobs", "2", "--quiet"};
        // The arguments are pointers into `texts` and end with a null pointer. `texts` may not
        // change or go away before the spawn; the same holds for `environment`.
        std::vector<char *> argv;
        for (std::string &text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        // This is the child's whole environment: nothing of the test's own gets through.
        std::vector<std::string> environment = {"TMPDIR=" + temporary, "QM_REGISTRY=" + Path("registry.sqlite"),
                                                "PATH=/usr/bin:/bin"};
        std::vector<char *> envp;
        for (std::string &text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Stderr goes to a file rather than a pipe, so nobody has to read it while the child runs,
        // and it can still be shown if a check fails.
        posix_spawn_file_actions_addopen(&actions, 2, Path("signal.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Mid-run: a worker's registry store is there (bounded wait).
        auto worker_store = [&] {
            DIR *folder = opendir(temporary.c_str());
            if (folder == nullptr) return false;
            bool found = false;
            while (dirent *entry = readdir(folder)) {
                const std::string name = entry->d_name;
                if (name.rfind("qmutil-fleet-", 0) != 0) continue;
                DIR *inner = opendir((temporary + "/" + name).c_str());
                if (inner == nullptr) continue;
                while (dirent *item = readdir(inner))
                    found = found || std::string(item->d_name).rfind("qmutil-fleet-worker-", 0) == 0;
                closedir(inner);
            }
            closedir(folder);
            return found;
        };
        // The steady clock does not jump when the system time is set, so the wait stays within 30
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool seen = false;
        while (!(seen = worker_store()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Not fatal on purpose: even if nothing was seen, the child still has to be signalled and
        // waited for below, or it would outlive the test.
        EXPECT_TRUE(seen) << "no worker store appeared";
        kill(child, signal_number);
        int status = 0;
        // Waiting comes before looking into the folder, since the child may clean up right until
        // it ends.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The tool has to end by the signal itself, not with an exit status of its own, so that a
        // calling shell can tell an interrupted run. A run that finished before the signal came
        // fails here too.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << "status " << status << "\n" << ReadWhole(Path("signal.err"));
        EXPECT_TRUE(FolderEmpty(temporary)) << "a private copy is left in " << temporary;
    }
}

// On a terminal (script(1) gives the run one) a progress line, which
// --quiet turns off; off when stderr is not a terminal (the other tests).
TEST_F(FleetTest, ProgressLineOnATerminalOnly)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    WriteWhole(Path("big.json"), LargeDirectory(20, 10));
    WriteWhole(Path("big-new.json"), LargeDirectory(21, 10));
    for (const bool quiet : {false, true}) {
        // The tool's stdout goes to /dev/null within the terminal session, so what script passes
        // on is stderr, where the progress line is written. The typescript file is /dev/null as
        // well. timeout ends a run that hangs after 60 seconds and kills it 5 seconds later.
        const std::string command = "timeout -k 5 60 script -qec \"env QM_REGISTRY='" + Path("registry.sqlite") +
                                    "' '" + QM_TOOL_PROGRAM + "' plan '" + Path("big-new.json") + "' --directory '" +
                                    Path("big.json") + "' --jobs 2" + (quiet ? " --quiet" : "") +
                                    " >/dev/null\" /dev/null";
        std::string output;
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
        pclose(pipe);
        // Comparing with !quiet checks both ways at once: the line has to be there without --quiet
        // and has to be absent with it.
        EXPECT_EQ(Contains(output, "plan, the directory as it is: "), !quiet) << output;
        // The larger directory has 21 * 10 = 210 workstations, and the package and the policy are
        // leaf objects too, which makes 212.
        EXPECT_EQ(Contains(output, " of 212 objects"), !quiet) << output;
    }
}

// A reader that goes early (SIGPIPE): no private copy is left either. Every
// object gets another policy, so that the document is larger than a pipe.
TEST_F(FleetTest, AReaderThatGoesEarlyLeavesNoPrivateCopy)
{
    const std::string directory = LargeDirectory(50, 20);
    std::string changed = directory;
    // Old and new name are both 13 characters long. The search can go on from the same position
    // because the new text no longer matches. The object's name and the package's reference to it
    // change alike, so the reference still leads to a policy.
    for (size_t at = changed.find("CN=Big Policy"); at != std::string::npos; at = changed.find("CN=Big Policy", at))
        changed.replace(at, 13, "CN=New Policy");
    WriteWhole(Path("big.json"), directory);
    WriteWhole(Path("big-new.json"), changed);
    const std::string temporary = Path("tmp");
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    // head leaves after one byte, so the tool's further writes hit a closed pipe. The status
    // checked below is that of head, the last command of the pipeline, so the way the tool ends
    // does not matter there.
    const std::string command = "env TMPDIR='" + temporary + "' QM_REGISTRY='" + Path("registry.sqlite") + "' '" +
                                QM_TOOL_PROGRAM + "' plan '" + Path("big-new.json") + "' --directory '" +
                                Path("big.json") + "' --json --jobs 2 2>/dev/null | head -c 1 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(FolderEmpty(temporary)) << "a private copy is left in " << temporary;
    const ToolRun whole = Run({"plan", Path("big-new.json"), "--directory", Path("big.json"), "--json"});
    // A pipe on Linux holds 64 KiB by default. A document that fitted in would be written
    // completely before the reader's going could be noticed.
    EXPECT_GT(whole.out.size(), 256u * 1024) << "the document fits a pipe: the reader's going is not tried";
}

// For the tests that need a browser. A skip in SetUp keeps the test body from running, so the
// tests themselves do not have to ask whether one is installed.
class PlanBrowserTest : public FleetTest {
protected:
    void SetUp() override
    {
        // The base class goes first, as it prepares the folder that the pages are written to and
        // the browser runs in.
        FleetTest::SetUp();
        if (std::system("command -v chromium >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it): the HTML page is not rendered";
    }
    std::string Chromium(const std::string &options, const std::string &page)
    {
        return RunChromium(folder_, options, page);
    }
};

TEST_F(PlanBrowserTest, PageShowsTheGroupsWithTheirObjectsBehindADisclosure)
{
    WriteWhole(Path("new.json"), LabChange().dump(1));
    const std::string page = Path("plan.html");
    const ToolRun run = Run({"plan", Path("new.json"), "--html", page});
    // The status still tells of the differences when the result goes to a page.
    ASSERT_EQ(run.status, 1) << Shown(run);
    const std::string html = ReadWhole(page);
    // Looked for in the file itself, before the browser has touched it. Without scripts, linked
    // files or outside addresses the page is complete in one file and can be opened anywhere.
    EXPECT_FALSE(Contains(html, "<script"));
    EXPECT_FALSE(Contains(html, "https://"));
    EXPECT_FALSE(Contains(html, "<link"));
    // The tree after the browser has parsed the page, so these parts are there as elements and not
    // merely as characters in the file.
    const std::string dom = Chromium("--dump-dom", page);
    EXPECT_TRUE(Contains(dom, "<details")) << dom.substr(0, 2000);
    EXPECT_TRUE(Contains(dom, "<summary>")) << dom.substr(0, 2000);
    // The object names are in the tree even while their disclosure is closed: they are hidden by
    // the browser, not left out.
    for (const char *part :
         {"First policies", "workstations lose it", "of them get CN=Sales Desktop Policy.OU=Sales.O=Corp instead",
          "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp", "CN=Carol.OU=Lab.OU=East.OU=Sales.O=Corp", "Policy lists"})
        EXPECT_TRUE(Contains(dom, part)) << part;
    const std::string picture = Path("plan.png");
    Chromium("--screenshot='" + picture + "' --window-size=1280,900", page);
    // The measure for the picture: an empty page in a window of the same size compresses to a very
    // small PNG. One more than ten times as large must show something.
    WriteWhole(Path("blank.html"), "<!DOCTYPE html><html><body></body></html>");
    Chromium("--screenshot='" + Path("blank.png") + "' --window-size=1280,900", Path("blank.html"));
    EXPECT_GT(ReadWhole(picture).size(), 10 * ReadWhole(Path("blank.png")).size());
}

} // namespace
