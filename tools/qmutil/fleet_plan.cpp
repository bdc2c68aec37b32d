// qmutil plan: the two sides' answers compared object by object, and the
// differences grouped by what changes.
#include "fleet_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "explain.h"
#include "report.h"

namespace qmtool {

namespace {

// The result is the form PlanEntry keeps for "first" and "moved" groups. ComparePlan compares its
// "from" part to spot a policy that stays but comes from elsewhere, so a field added there also
// changes what counts as moved.
Json FoundJson(const std::string &object, const FleetFound &found, const TextTable &texts)
{
    const std::string &kind = texts.Text(found.kind);
    Json from = {{"kind", kind}, {"place", texts.Text(found.place)}};
    // The level is worked out against the object, so it is given for containers and left out for
    // other kinds of place.
    if (kind == "container") from["level"] = ContainerLevel(object, texts.Text(found.place));
    // Text id 0 stands for no package and becomes null, which FoundHtml relies on to leave the
    // package line out.
    from["package"] = found.package == 0 ? Json() : Json(texts.Text(found.package));
    return {{"name", texts.Text(found.name)}, {"from", from}};
}

// Gives the first entry whose name matches by SameName, or null when this side has no such class.
// The pointer leads into the subject, so it lasts no longer than the subject's list.
const FleetClass *ClassOf(const FleetSubject &subject, const std::string &policy_class, const TextTable &texts)
{
    for (const FleetClass &entry : subject.classes)
        if (SameName(texts.Text(entry.policy_class), policy_class)) return &entry;
    return nullptr;
}

// What failed for the object on one side, "" when nothing did.
std::string FailureText(const FleetSubject &subject, const TextTable &texts)
{
    // The checks run from the most basic failure down, and the first that applies is the whole
    // answer: without a context, a read or an object the later codes would add nothing.
    if (subject.context_code != 0) return "no directory context (" + ResultText(subject.context_code) + ")";
    if (subject.read_code == DIR_ERR_NO_SUCH_OBJECT) return "not in the directory (" + ResultText(subject.read_code) + ")";
    if (!subject.Present()) return "the directory did not answer its read (" + ResultText(subject.read_code) + ")";
    std::string text;
    for (TextId failure : subject.failures) text += (text.empty() ? "" : "; ") + texts.Text(failure);
    // A lookup that finds nothing returns QM_ERROR_FILE_NOT_FOUND, which is an ordinary answer
    // here and not a failure.
    auto odd = [](int32_t code) { return code != 0 && code != QM_ERROR_FILE_NOT_FOUND; };
    // A single code is told: the one of the actions if it is odd, otherwise the first odd one in
    // class order, the first-policy lookup before the list lookup.
    int32_t code = odd(subject.actions_code) ? subject.actions_code : 0;
    for (const FleetClass &entry : subject.classes) {
        if (code == 0 && odd(entry.first_code)) code = entry.first_code;
        if (code == 0 && odd(entry.all_code)) code = entry.all_code;
    }
    // The code is joined to the listed failures, so failures "a" and "b" with an odd code read "a;
    // b; a lookup returns ...".
    if (code != 0) text += (text.empty() ? "" : "; ") + std::string("a lookup returns ") + ResultText(code);
    return text;
}

// The words serve both as the comparison and as the text shown: ComparePlan reports a search
// policy change exactly when these strings differ, and the Grouper keys on them. Wording that
// varies from object to object would split one change into many groups.
std::string SearchPolicyText(const FleetSubject &subject, const FleetDiscovery &discovery, const TextTable &texts)
{
    const std::string &ceiling = texts.Text(subject.ceiling);
    std::string text = "order " + OrderText(SearchOrderSteps(subject.order)) + " (" + OrderBytes(subject.order) +
                       "), ceiling " + (NoCeiling(ceiling) ? std::string("none") : ceiling) + ", held by ";
    // Holder 0 means that the discovery met no container with a search policy.
    if (discovery.holder == 0) text += "no container (the defaults)";
    else text += texts.Text(discovery.holder) + " (" + texts.Text(discovery.search_policy) + ")";
    return text;
}

// Names that fold alike are given once, in the spelling met first and in the order of the list.
// Without this an object could enter the same group twice and be counted twice.
std::vector<std::string> NamesOf(const std::vector<FleetFound> &found, const TextTable &texts)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const FleetFound &entry : found)
        if (seen.insert(FoldedName(texts.Text(entry.name))).second) names.push_back(texts.Text(entry.name));
    return names;
}

// Compares by SameName, so a mere difference in spelling that it accepts is neither a loss nor a
// gain.
bool Holds(const std::vector<FleetFound> &found, const std::string &name, const TextTable &texts)
{
    for (const FleetFound &entry : found)
        if (SameName(texts.Text(entry.name), name)) return true;
    return false;
}

// The position in kOrder sets the order of the kinds in the sorted plan. A kind that is not listed
// gets 6 and sorts last; the loop bound has to grow with the array.
int KindRank(const std::string &kind)
{
    static const char *const kOrder[] = {"search_policy", "first", "moved", "list", "actions", "failure"};
    for (int i = 0; i < 6; ++i)
        if (kind == kOrder[i]) return i;
    return 6;
}

// Finds or makes the group that a change belongs to. It writes straight into the plan's vector and
// remembers positions in it, so the vector must not be reordered until the last change is added.
class Grouper {
public:
    explicit Grouper(std::vector<PlanGroup> &groups) : groups_(groups) {}
    // The reference holds until the next call, since adding a group may move the vector's
    // elements. The shape's entries play no part in the match.
    PlanGroup &Group(const PlanGroup &shape)
    {
        // Class and name are folded so that spellings fall together, while the before and after
        // texts must match exactly. Two objects that fail with different codes therefore land in
        // two groups.
        const auto key = std::make_tuple(shape.kind, shape.scope, FoldedName(shape.policy_class), FoldedName(shape.name),
                                         shape.change, shape.before, shape.after);
        auto found = index_.find(key);
        if (found == index_.end()) {
            // The size before the push is the position that the new group is about to take.
            found = index_.emplace(key, groups_.size()).first;
            groups_.push_back(shape);
        }
        return groups_[found->second];
    }

private:
    std::vector<PlanGroup> &groups_;
    std::map<std::tuple<std::string, uint32_t, std::string, std::string, std::string, std::string, std::string>,
             size_t>
        index_;
};

} // namespace

// Both sides must have been evaluated for these same objects, as they are read by the same object
// and group numbers. The plan keeps a pointer to the objects, which must outlive it; "under" stays
// empty here.
Plan ComparePlan(const FleetObjects &objects, const FleetSide &current, const FleetSide &proposed,
                 const TextTable &texts)
{
    Plan plan;
    plan.objects = &objects;
    plan.current = current.source;
    plan.proposed = proposed.source;
    Grouper grouper(plan.groups);
    // Turns the groups' lists of objects around, to get from an object to its group's discoveries.
    std::vector<uint32_t> group_of(objects.names.size(), 0);
    for (uint32_t group = 0; group < objects.groups.size(); ++group)
        for (uint32_t object : objects.groups[group].objects) group_of[object] = group;

    for (uint32_t object = 0; object < objects.names.size(); ++object) {
        const std::string &name = objects.names[object];
        // Set by any change in either scope, so an object with five changes still counts once in
        // changed_objects.
        bool changed = false;
        for (uint32_t scope : kFleetScopes) {
            const FleetSubject &before = current.Subject(object, scope), &after = proposed.Subject(object, scope);
            // The one way a change enters the plan. It files the entry under its group and marks
            // the object as changed, so the two cannot drift apart.
            auto add = [&](PlanGroup shape, Json was, Json gets, const std::string &after_name = "") {
                grouper.Group(shape).entries.push_back({object, std::move(was), std::move(gets), after_name});
                changed = true;
            };
            // The names of one list that one side holds and the other not.
            auto gained_and_lost = [&](PlanGroup shape, const std::vector<FleetFound> &was,
                                       const std::vector<FleetFound> &gets) {
                // Runs the same test in both directions. With A and B before and B and C after,
                // the first pass reports A as lost and the second C as gained.
                for (const auto &[from, to, change] : {std::make_tuple(&was, &gets, "lost"),
                                                      std::make_tuple(&gets, &was, "gained")})
                    for (const std::string &listed : NamesOf(*from, texts))
                        if (!Holds(*to, listed, texts)) {
                            // The shape is this lambda's own copy, so name and change are
                            // overwritten for each hit without touching the caller's.
                            shape.name = listed;
                            shape.change = change;
                            add(shape, Json(), Json());
                        }
            };

            // Differing text is what counts: an object that fails in the same way on both sides is
            // no change.
            const std::string failed_before = FailureText(before, texts), failed_after = FailureText(after, texts);
            if (failed_before != failed_after) {
                PlanGroup shape;
                shape.kind = "failure";
                shape.scope = scope;
                // One empty text means that just the other side fails; with both filled the object
                // fails either way, but for different reasons.
                shape.change = failed_before.empty() ? "with NEW only"
                               : failed_after.empty() ? "with the directory as it is only"
                                                      : "differently";
                shape.before = failed_before;
                shape.after = failed_after;
                add(shape, failed_before.empty() ? Json() : Json(failed_before),
                    failed_after.empty() ? Json() : Json(failed_after));
            }

            // Discoveries are kept per group, two slots each, one per scope: group 3 with scope
            // index 1 is slot 7.
            const size_t at = group_of[object] * 2 + ScopeIndex(scope);
            // Order and ceiling come from the object's own lookup, the holding container from its
            // group's discovery.
            const std::string policy_before = SearchPolicyText(before, current.discoveries[at], texts);
            const std::string policy_after = SearchPolicyText(after, proposed.discoveries[at], texts);
            if (policy_before != policy_after) {
                PlanGroup shape;
                shape.kind = "search_policy";
                shape.scope = scope;
                shape.change = "changed";
                shape.before = policy_before;
                shape.after = policy_after;
                add(shape, policy_before, policy_after);
            }

            // The classes of both sides together, in order of first appearance. Going through one
            // side alone would miss a class that just the other has.
            std::vector<std::string> classes;
            for (const FleetSubject *subject : {&before, &after})
                for (const FleetClass &entry : subject->classes) {
                    const std::string &policy_class = texts.Text(entry.policy_class);
                    bool known = false;
                    for (const std::string &listed : classes) known = known || SameName(listed, policy_class);
                    if (!known) classes.push_back(policy_class);
                }
            for (const std::string &policy_class : classes) {
                const FleetClass *was = ClassOf(before, policy_class, texts), *gets = ClassOf(after, policy_class, texts);
                // The class may be missing on a side, or be there without a first policy; both
                // count as having none.
                const bool had = was != nullptr && was->has_first, has = gets != nullptr && gets->has_first;
                // The empty name stands for none, so the comparison below also catches a policy
                // that appears or goes away.
                const std::string first_before = had ? texts.Text(was->first.name) : "";
                const std::string first_after = has ? texts.Text(gets->first.name) : "";
                const Json first_was = had ? FoundJson(name, was->first, texts) : Json();
                const Json first_gets = has ? FoundJson(name, gets->first, texts) : Json();
                PlanGroup shape;
                shape.scope = scope;
                shape.policy_class = policy_class;
                // A replaced policy is one change, filed under the old one: from X to Y gives a
                // "lost" group named X with Y as the entry's after_name. From none to Y gives a
                // "gained" group with an empty name, which takes in every object that gains a
                // first policy of this class in this scope, whichever it is.
                if (!SameName(first_before, first_after)) {
                    shape.kind = "first";
                    shape.name = first_before;
                    shape.change = had ? "lost" : "gained";
                    add(shape, first_was, first_gets, first_after);
                } else if (had && has && first_was["from"] != first_gets["from"]) {
                    shape.kind = "moved";
                    shape.name = first_before;
                    shape.change = "moved";
                    add(shape, first_was, first_gets);
                }
                // Stands in for a class that one side lacks, so that all names of the other side
                // come out as gained or lost.
                const std::vector<FleetFound> none;
                // The shape may still carry the name and change of the first policy;
                // gained_and_lost sets both before it adds anything.
                shape.kind = "list";
                gained_and_lost(shape, was ? was->all : none, gets ? gets->all : none);
            }
            // Actions belong to no policy class, so that field stays empty and PlanGroupLine does
            // not use it.
            PlanGroup actions;
            actions.kind = "actions";
            actions.scope = scope;
            gained_and_lost(actions, before.actions, after.actions);
        }
        if (changed) ++plan.changed_objects;
    }
    // Sorting has to wait until here, because it makes the Grouper's positions stale. Within a
    // kind the workstation scope comes first, then larger groups, then names; groups equal in all
    // of these stay in the order they were found.
    std::stable_sort(plan.groups.begin(), plan.groups.end(), [](const PlanGroup &left, const PlanGroup &right) {
        if (KindRank(left.kind) != KindRank(right.kind)) return KindRank(left.kind) < KindRank(right.kind);
        if (left.scope != right.scope) return left.scope == SEARCH_SCOPE_WORKSTATION;
        if (left.entries.size() != right.entries.size()) return left.entries.size() > right.entries.size();
        return FoldedName(left.name) < FoldedName(right.name);
    });
    return plan;
}

namespace {

// "12 of them get CN=X instead, 3 get none": what a lost first policy
// gives way to, most common first.
std::vector<std::pair<std::string, size_t>> Instead(const PlanGroup &group)
{
    // Counts the entries by the policy they get. After names X, none, X give X with 2 and the
    // empty name with 1, and the counts add up to the group's size.
    std::vector<std::pair<std::string, size_t>> counts;
    for (const PlanEntry &entry : group.entries) {
        bool counted = false;
        for (auto &count : counts)
            if (SameName(count.first, entry.after_name) && count.first.empty() == entry.after_name.empty()) {
                ++count.second;
                counted = true;
            }
        if (!counted) counts.push_back({entry.after_name, 1});
    }
    // Stable, so policies with equal counts keep the order in which the entries name them.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto &left, const auto &right) { return left.second > right.second; });
    return counts;
}

std::string Count(size_t count, uint32_t scope)
{
    return std::to_string(count) + " " + ScopeNoun(scope, count);
}

} // namespace

// The text, JSON and HTML outputs all use this line, so a change of wording shows in each of them.
// The result is plain text that the HTML page has to escape. A kind without a branch of its own is
// worded as a scheduled action.
std::string PlanGroupLine(const PlanGroup &group)
{
    const size_t count = group.entries.size();
    const std::string objects = Count(count, group.scope);
    const std::string verb_lose = count == 1 ? "loses" : "lose", verb_gain = count == 1 ? "gains" : "gain";
    if (group.kind == "search_policy")
        return "search policy, " + std::string(ScopeName(group.scope)) + " scope: " + objects + ": " + group.before +
               " -> " + group.after;
    // With both sides failing it ends "now A; with NEW B"; with one side failing just that half is
    // written and the separator is dropped.
    if (group.kind == "failure")
        return "lookups that fail, " + std::string(ScopeName(group.scope)) + " scope: " + objects + ", " + group.change + ": " +
               (group.before.empty() ? "" : "now " + group.before) +
               (group.before.empty() || group.after.empty() ? "" : "; ") +
               (group.after.empty() ? "" : "with NEW " + group.after);
    if (group.kind == "first") {
        std::string line;
        const std::vector<std::pair<std::string, size_t>> instead = Instead(group);
        // A name means that the objects lose that policy, an empty one that they had none before.
        if (!group.name.empty()) {
            line = group.name + ", first \"" + group.policy_class + "\": " + objects + " " + verb_lose + " it";
            bool first = true;
            for (const auto &[policy, number] : instead) {
                // "of them" is said once, with the first count. If 300 objects get none and 12 get
                // X, this adds ", 300 of them get none, 12 get X instead".
                line += ", " + std::to_string(number) + (first ? (count == 1 ? " of it" : " of them") : std::string()) +
                        (number == 1 ? " gets " : " get ") + (policy.empty() ? "none" : policy + " instead");
                first = false;
            }
        } else {
            line = "first \"" + group.policy_class + "\": " + objects + " that had none " +
                   (count == 1 ? "gets" : "get") + " one";
            // The group mixes the policies gained, so each is listed with its count, as in ", 8 X,
            // 2 Y".
            for (const auto &[policy, number] : instead) line += ", " + std::to_string(number) + " " + policy;
        }
        return line;
    }
    if (group.kind == "moved")
        return group.name + ", first \"" + group.policy_class + "\": " + objects + " " + (count == 1 ? "keeps" : "keep") +
               " it, from another place or package";
    if (group.kind == "list")
        return group.name + ", in the \"" + group.policy_class + "\" list: " + objects + " " +
               (group.change == "lost" ? verb_lose : verb_gain) + " it";
    return "scheduled action " + group.name + ": " + objects + " " + (group.change == "lost" ? verb_lose : verb_gain) +
           " it";
}

namespace {

// Limits the text output alone; the JSON and the HTML page list every object of a group.
constexpr size_t kObjectsShown = 5;

// An object of a group as text: its name, and for a first policy what it
// has now and what it gets, each with the place it comes from.
std::string EntryText(const Plan &plan, const PlanGroup &group, const PlanEntry &entry)
{
    // Entries hold the object's number, so the objects given to ComparePlan must still exist when
    // the plan is written out.
    const std::string &object = plan.objects->names[entry.object];
    std::string text = "  " + object + "\n";
    // The other kinds store plain text or null in before and after, which the lookups by key below
    // could not read.
    if (group.kind != "first" && group.kind != "moved") return text;
    // The labels are both six characters wide, which with the indent of four lines up the "from"
    // beneath the name.
    auto side = [&](const char *label, const Json &found) {
        if (found.is_null()) return std::string("    ") + label + "none\n";
        return std::string("    ") + label + found["name"].get<std::string>() + "\n          from " +
               PlaceWords(object, found["from"]["kind"], found["from"]["place"]) + "\n";
    };
    return text + side("now:  ", entry.before) + side("then: ", entry.after);
}

} // namespace

std::string PlanText(const Plan &plan)
{
    std::string text = "plan of " + DirectoryText(plan.proposed) + "\n";
    text += "against " + DirectoryText(plan.current) + "\n";
    text += std::to_string(plan.objects->names.size()) + " leaf objects" +
            (plan.under.empty() ? std::string() : " below " + plan.under) +
            ", each looked up in the workstation scope (\"Workstation Package\") and the user scope (\"User "
            "Package\")\n";
    // The heading is still given, so an empty plan shows what was compared.
    if (plan.groups.empty()) return text + "no change\n";
    text += std::to_string(plan.changed_objects) + " object" + (plan.changed_objects == 1 ? "" : "s") + " change, in " +
            std::to_string(plan.groups.size()) + " group" + (plan.groups.size() == 1 ? "" : "s") + " of changes\n";
    for (const PlanGroup &group : plan.groups) {
        text += "\n" + PlanGroupLine(group) + "\n";
        for (size_t i = 0; i < group.entries.size() && i < kObjectsShown; ++i)
            text += EntryText(plan, group, group.entries[i]);
        // A group of 8 shows 5 objects and then "... and 3 more"; a group of exactly 5 gets no
        // such line.
        if (group.entries.size() > kObjectsShown)
            text += "  ... and " + std::to_string(group.entries.size() - kObjectsShown) + " more\n";
    }
    return text;
}

void WritePlan(Json &json, const Plan &plan)
{
    WriteDirectory(json, plan.current);
    // WriteDirectory uses the key "directory" for either source, so the proposed one goes through
    // a scratch value and is stored as "new" without overwriting the current one.
    Json proposed;
    WriteDirectory(proposed, plan.proposed);
    json["new"] = proposed["directory"];
    json["under"] = plan.under.empty() ? Json() : Json(plan.under);
    json["objects"] = plan.objects->names.size();
    json["scopes"] = Json::array();
    for (uint32_t scope : kFleetScopes)
        json["scopes"].push_back({{"scope", ScopeName(scope)}, {"package_class", PackageClassOf(scope)}});
    json["changed_objects"] = plan.changed_objects;
    // Set to an empty array first, so that a plan without changes gives [] and not null.
    Json &groups = json["groups"] = Json::array();
    for (const PlanGroup &group : plan.groups) {
        Json entry = {{"kind", group.kind}, {"scope", ScopeName(group.scope)}, {"change", group.change}};
        if (!group.policy_class.empty()) entry["policy_class"] = group.policy_class;
        // The policy is null in the group of objects that had no first policy; what they get
        // stands under "instead".
        if (group.kind == "first" || group.kind == "moved" || group.kind == "list")
            entry["policy"] = group.name.empty() ? Json() : Json(group.name);
        if (group.kind == "actions") entry["action"] = group.name;
        // For these kinds before and after are the same for the whole group, being part of its
        // key, so they are written once here and not with each object.
        if (group.kind == "search_policy" || group.kind == "failure") {
            entry["before"] = group.before.empty() ? Json() : Json(group.before);
            entry["after"] = group.after.empty() ? Json() : Json(group.after);
        }
        entry["count"] = group.entries.size();
        entry["text"] = PlanGroupLine(group);
        if (group.kind == "first") {
            Json &instead = entry["instead"] = Json::array();
            for (const auto &[policy, number] : Instead(group))
                instead.push_back({{"policy", policy.empty() ? Json() : Json(policy)}, {"count", number}});
        }
        // This refers into the entry, which is why the entry is moved into the groups only after
        // the loop.
        Json &members = entry["objects"] = Json::array();
        for (const PlanEntry &member : group.entries) {
            Json object = {{"object", plan.objects->names[member.object]}};
            // Here the two values can differ between objects of one group, since neither the place
            // nor the new policy is part of the key.
            if (group.kind == "first" || group.kind == "moved") {
                object["before"] = member.before;
                object["after"] = member.after;
            }
            members.push_back(std::move(object));
        }
        groups.push_back(std::move(entry));
    }
}

namespace {

// A policy and where it comes from, as a table cell's content.
std::string FoundHtml(const std::string &object, const Json &found)
{
    // Takes either null or the form that FoundJson builds, so it fits the "first" and "moved"
    // kinds alone.
    if (found.is_null()) return "<span class=\"none\">none</span>";
    // The "from" span is left open for the package line and closed at the return.
    std::string html = "<span class=\"name\">" + HtmlEscape(found["name"]) + "</span><br><span class=\"from\">from " +
                       HtmlEscape(PlaceWords(object, found["from"]["kind"], found["from"]["place"]));
    if (found["from"]["package"].is_string()) html += "<br>package " + HtmlEscape(found["from"]["package"]);
    return html + "</span>";
}

} // namespace

// Builds the whole page as one string with its styles inside. It relies on the order ComparePlan
// gave the groups and does not sort them again.
std::string PlanHtml(const Plan &plan)
{
    // Names from the directory may hold characters such as & or <, which would break the markup if
    // written as they are.
    auto E = [](const std::string &text) { return HtmlEscape(text); };
    const std::string title = "Plan: what the change does to every object";
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + E(title) +
                       "</title>\n<style>\n" + ReportPageStyle() +
                       "details{margin:6px 0;border:1px solid #bbb;padding:4px 8px}\n"
                       "summary{cursor:pointer;font-weight:bold}summary .count{display:inline-block;min-width:4em;"
                       "background:#fff3c4;padding:0 6px;margin-right:8px;border:1px solid #c9a400}\n"
                       ".lost{color:#b3261e}.gained{color:#1b6e20}\n"
                       "</style>\n</head>\n<body>\n<h1>" +
                       E(title) + "</h1>\n";
    html += "<p class=\"from\">qmutil plan of " + E(DirectoryText(plan.proposed)) + "<br>against " +
            E(DirectoryText(plan.current)) + "</p>\n";
    html += "<p>" + std::to_string(plan.objects->names.size()) + " leaf objects" +
            (plan.under.empty() ? std::string() : " below " + E(plan.under)) +
            ", each looked up in the workstation scope and the user scope. ";
    // The paragraph is still open at this point, so this exit closes it along with the page.
    if (plan.groups.empty()) return html + "<strong>No change.</strong></p>\n</body>\n</html>\n";
    html += "<strong>" + std::to_string(plan.changed_objects) + " objects change</strong>, in " +
            std::to_string(plan.groups.size()) + " groups of changes.</p>\n";
    // The same order as in KindRank. A group whose kind is missing here would not appear on the
    // page, so a new kind needs an entry in both and a wording in PlanGroupLine.
    static const std::pair<const char *, const char *> kSections[] = {
        {"search_policy", "Search policies"}, {"first", "First policies"},  {"moved", "First policies from another place"},
        {"list", "Policy lists"},             {"actions", "Scheduled actions"}, {"failure", "Lookups that fail on one side"}};
    for (const auto &[kind, heading] : kSections) {
        // A kind without groups gets no heading.
        bool any = false;
        for (const PlanGroup &group : plan.groups) any = any || group.kind == kind;
        if (!any) continue;
        html += std::string("<h2>") + heading + "</h2>\n";
        // By the plan's sort the group that opens is the largest workstation one, or the largest
        // user one when the section has no workstation group.
        bool first_of_section = true;
        for (const PlanGroup &group : plan.groups) {
            if (group.kind != kind) continue;
            // The largest group of a section shows its objects at once.
            const char *open = first_of_section ? " open" : "";
            first_of_section = false;
            // Lost and gained have a colour in the style above; other changes get an empty class
            // and stay plain.
            const std::string mark = group.change == "lost" ? "lost" : group.change == "gained" ? "gained" : "";
            html += std::string("<details") + open + "><summary><span class=\"count\">" + std::to_string(group.entries.size()) +
                    "</span><span class=\"" + mark + "\">" + E(PlanGroupLine(group)) + "</span></summary>\n";
            // Decides both the headings and the cells, which have to agree in number: three
            // columns for first policies, one for the rest.
            const bool policies = group.kind == "first" || group.kind == "moved";
            html += "<table>\n<thead><tr><th>Object</th>";
            if (policies) html += "<th>Now</th><th>With the change</th>";
            html += "</tr></thead>\n<tbody>\n";
            for (const PlanEntry &entry : group.entries) {
                const std::string &object = plan.objects->names[entry.object];
                html += "<tr><td class=\"name\">" + E(object) + "</td>";
                if (policies) html += "<td>" + FoundHtml(object, entry.before) + "</td><td>" + FoundHtml(object, entry.after) + "</td>";
                html += "</tr>\n";
            }
            html += "</tbody>\n</table>\n</details>\n";
        }
    }
    return html + "</body>\n</html>\n";
}

} // namespace qmtool
