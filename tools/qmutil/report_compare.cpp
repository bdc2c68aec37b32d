// qmutil report --compare: what changes for the objects between two
// reports, the current directory's and another file's.
#include <string>
#include <vector>

#include "report.h"

namespace qmtool {

namespace {


// The first subject with that role, or null when the report has none. The pointer leads into
// report.subjects, so it holds only as long as that vector is left unchanged.
const SubjectReport *SubjectOf(const Report &report, const std::string &role)
{
    for (const SubjectReport &subject : report.subjects)
        if (subject.role == role) return &subject;
    return nullptr;
}

// Null when the subject has no lookups for the class. CompareReports turns that into empty lists,
// so the names of a class that one report alone has come out as gained or lost.
const ClassLookups *ClassOf(const SubjectReport &subject, const std::string &policy_class)
{
    for (const ClassLookups &lookups : subject.classes)
        if (SameName(lookups.policy_class, policy_class)) return &lookups;
    return nullptr;
}

// One name can stand in a list several times, with a different origin each time. The origins keep
// the list's order, and an empty result means that the name is not in the list, which is how
// CompareLists tells gained from lost.
std::vector<Origin> OriginsOf(const std::vector<FoundName> &names, const std::string &name)
{
    std::vector<Origin> origins;
    for (const FoundName &found : names)
        if (SameName(found.name, name)) origins.push_back(found.origin);
    return origins;
}

// The same places, perhaps in another order.
bool SamePlaces(const std::vector<Origin> &left, const std::vector<Origin> &right)
{
    // With equal sizes it is enough to find a partner for each left origin; none can then be left
    // over on the right.
    if (left.size() != right.size()) return false;
    // Marks the right origins that are already paired, so that repeats count: {P, P, Q} against
    // {P, Q, Q} pairs the first P, finds no partner for the second and gives false.
    std::vector<bool> used(right.size(), false);
    for (const Origin &origin : left) {
        bool matched = false;
        for (size_t i = 0; i < right.size() && !matched; ++i)
            if (!used[i] && origin == right[i]) used[i] = matched = true;
        if (!matched) return false;
    }
    return true;
}

// The rank of `name` among the names of `list` that are in both lists, by
// first appearance; -1 when it is not there.
int RankAmong(const std::vector<FoundName> &list, const std::vector<std::string> &common, const std::string &name)
{
    int rank = 0;
    std::vector<std::string> seen;
    for (const FoundName &found : list) {
        bool in_common = false, was_seen = false;
        for (const std::string &other : common) in_common = in_common || SameName(other, found.name);
        for (const std::string &other : seen) was_seen = was_seen || SameName(other, found.name);
        // Repeats and names that only one list holds take no rank, so a newcomer does not shift
        // the names behind it: from [A, B] to [X, A, B], B keeps rank 1 and X alone is reported,
        // as gained.
        if (!in_common || was_seen) continue;
        if (SameName(found.name, name)) return rank;
        seen.push_back(found.name);
        ++rank;
    }
    // CompareLists asks only about names that both lists hold, so it does not meet this value.
    return -1;
}

// Gained, lost, moved and reordered names between two lists of one kind:
// moved when it comes from other places, reordered when from the same
// places in another order or at another rank among the names both lists
// hold.
void CompareLists(const std::vector<FoundName> &before, const std::vector<FoundName> &after, const std::string &list,
                  const std::string &policy_class, std::vector<NameChange> &changes)
{
    // The names of both lists, each once: those of `before` in their order, then the ones only
    // `after` has. The changes are reported in this order.
    std::vector<std::string> names;
    auto add = [&](const std::vector<FoundName> &found_names) {
        for (const FoundName &found : found_names) {
            bool known = false;
            for (const std::string &name : names) known = known || SameName(name, found.name);
            // The first spelling met is kept, so a name that both lists hold is reported as
            // `before` writes it.
            if (!known) names.push_back(found.name);
        }
    };
    add(before);
    add(after);
    // Must be complete before the loop below, because a rank counts against all the shared names
    // and not just those handled so far.
    std::vector<std::string> common;
    for (const std::string &name : names)
        if (!OriginsOf(before, name).empty() && !OriginsOf(after, name).empty()) common.push_back(name);
    for (const std::string &name : names) {
        NameChange change{"", list, policy_class, name, OriginsOf(before, name), OriginsOf(after, name)};
        // The order of the tests matters: places and ranks can be compared only once both sides
        // are known to have origins. [A, B] against [B, A] from unchanged places gives A the ranks
        // 0 and 1 and B the ranks 1 and 0, so both are reordered. A name without a difference adds
        // nothing.
        if (change.before.empty()) change.change = "gained";
        else if (change.after.empty()) change.change = "lost";
        else if (!SamePlaces(change.before, change.after)) change.change = "moved";
        else if (change.before != change.after ||
                 RankAmong(before, common, name) != RankAmong(after, common, name))
            change.change = "reordered";
        else continue;
        changes.push_back(std::move(change));
    }
}

// Turns the single answer of a first lookup into a list of one name or none, so that CompareLists
// can serve for it too. A first policy that changes from A to B therefore shows as A lost and B
// gained, and the same name from another place as moved.
std::vector<FoundName> FirstOf(const ClassLookups *lookups)
{
    FoundName found;
    if (lookups != nullptr && FirstFound(lookups->first, found)) return {found};
    return {};
}

// Whatever NoCeiling accepts becomes the one word "none", so two ways of writing no ceiling do not
// count as a change.
std::string CeilingWords(const std::string &ceiling)
{
    return NoCeiling(ceiling) ? "none" : ceiling;
}

std::string HolderWords(const SearchPolicyInForce &policy)
{
    return policy.container.empty() ? "no container (the defaults)" : policy.container;
}

} // namespace

// Follows the subjects of `before` and pairs them by role, not by object name. A role that only
// one of the reports has gives no entry, and the object's name is taken from `before`.
std::vector<SubjectComparison> CompareReports(const Report &before, const Report &after)
{
    std::vector<SubjectComparison> comparison;
    for (const SubjectReport &old_subject : before.subjects) {
        const SubjectReport *new_subject = SubjectOf(after, old_subject.role);
        if (new_subject == nullptr) continue;
        SubjectComparison compared;
        compared.role = old_subject.role;
        compared.object = old_subject.object;
        compared.in_before = old_subject.check.Present();
        compared.in_after = new_subject->check.Present();

        const SearchPolicyInForce old_policy = SearchPolicyOf(old_subject), new_policy = SearchPolicyOf(*new_subject);
        // The stored values decide whether there is a difference; the decoded steps are only what
        // the reader is shown.
        if (old_policy.order_value != new_policy.order_value)
            compared.search_policy.push_back("order " + OrderText(old_policy.order) + " -> " +
                                             OrderText(new_policy.order));
        if (!SameName(CeilingWords(old_policy.ceiling), CeilingWords(new_policy.ceiling)))
            compared.search_policy.push_back("ceiling " + CeilingWords(old_policy.ceiling) + " -> " +
                                             CeilingWords(new_policy.ceiling));
        if (!SameName(HolderWords(old_policy), HolderWords(new_policy)))
            compared.search_policy.push_back("held by " + HolderWords(old_policy) + " -> " + HolderWords(new_policy));

        // The classes of both subjects, each once, the old subject's first. A class that only one
        // of them has must still be compared, or all its policies would go unreported.
        std::vector<std::string> classes;
        for (const SubjectReport *subject : {&old_subject, new_subject})
            for (const ClassLookups &lookups : subject->classes) {
                bool known = false;
                for (const std::string &name : classes) known = known || SameName(name, lookups.policy_class);
                if (!known) classes.push_back(lookups.policy_class);
            }
        for (const std::string &policy_class : classes) {
            const ClassLookups *old_lookups = ClassOf(old_subject, policy_class);
            const ClassLookups *new_lookups = ClassOf(*new_subject, policy_class);
            // Each class is compared twice, for the first lookup and for the full list, so one
            // policy can give two changes: a sole policy that goes away is lost under "first" and
            // again under "all".
            CompareLists(FirstOf(old_lookups), FirstOf(new_lookups), "first", policy_class, compared.changes);
            CompareLists(old_lookups ? FoundNames(old_lookups->all) : std::vector<FoundName>(),
                         new_lookups ? FoundNames(new_lookups->all) : std::vector<FoundName>(), "all", policy_class,
                         compared.changes);
        }
        // Scheduled actions belong to no policy class; the empty name becomes null in the JSON,
        // and ListWords does not print it.
        CompareLists(FoundNames(old_subject.scheduled), FoundNames(new_subject->scheduled), "actions", "",
                     compared.changes);
        comparison.push_back(std::move(compared));
    }
    return comparison;
}

namespace {

// The "package" key is written even when the origin has no package, with null as its value, so a
// reader finds the same keys in each entry.
Json OriginsJson(const std::vector<Origin> &origins)
{
    Json list = Json::array();
    for (const Origin &origin : origins)
        list.push_back({{"kind", origin.kind},
                        {"place", origin.place},
                        {"package", origin.package.empty() ? Json() : Json(origin.package)}});
    return list;
}

std::string ListWords(const NameChange &change)
{
    if (change.list == "actions") return "scheduled action";
    return "\"" + change.policy_class + "\", " + (change.list == "first" ? "first" : "all");
}

// `word` brings its own closing blank. The package line is indented by as many blanks as `word`
// has characters, 9 for "was from ", so that it starts right under the kind of the place above it.
void OriginLines(std::string &text, const std::string &indent, const char *word,
                 const std::vector<Origin> &origins)
{
    for (const Origin &origin : origins) {
        text += indent + word + (origin.kind == "object" ? "the object" : origin.kind) + " " + origin.place + "\n";
        if (!origin.package.empty())
            text += indent + std::string(std::string(word).size(), ' ') + "package " + origin.package + "\n";
    }
}

} // namespace

void WriteComparison(Json &json, const std::vector<SubjectComparison> &comparison)
{
    Json &subjects = json["subjects"] = Json::array();
    for (const SubjectComparison &compared : comparison) {
        Json entry = {{"role", compared.role},
                      {"object", compared.object},
                      {"in_directory", {{"before", compared.in_before}, {"after", compared.in_after}}},
                      {"search_policy", compared.search_policy}};
        // A reference into `entry`, so the list must be filled before `entry` is moved into the
        // subjects below.
        Json &changes = entry["changes"] = Json::array();
        for (const NameChange &change : compared.changes)
            changes.push_back({{"change", change.change},
                               {"list", change.list},
                               {"policy_class", change.policy_class.empty() ? Json() : Json(change.policy_class)},
                               {"name", change.name},
                               {"before", OriginsJson(change.before)},
                               {"after", OriginsJson(change.after)}});
        subjects.push_back(std::move(entry));
    }
}

// The text is made from `comparison`; the two reports serve only to name their directories in the
// heading.
std::string ComparisonText(const Report &before, const Report &after,
                           const std::vector<SubjectComparison> &comparison)
{
    std::string text = "what changes from " + DirectoryText(before.source) + "\n" +
                       "              to " + DirectoryText(after.source) + "\n" +
                       "(each searched with the search policy discovered in it, in a private cache)\n";
    for (const SubjectComparison &compared : comparison) {
        // Any role other than "user" is printed as a workstation.
        text += "\n" + std::string(compared.role == "user" ? "User " : "Workstation ") + compared.object + "\n";
        if (compared.in_before != compared.in_after)
            text += std::string("  in the directory: ") + (compared.in_before ? "yes" : "no") + " -> " +
                    (compared.in_after ? "yes" : "no") + "\n";
        if (compared.search_policy.empty()) text += "  search policy: the same\n";
        // The first difference stands beside the label, the later ones under it behind blanks of
        // the same width.
        for (size_t i = 0; i < compared.search_policy.size(); ++i)
            text += std::string(i == 0 ? "  search policy: " : "                 ") + compared.search_policy[i] + "\n";
        if (compared.changes.empty()) text += "  policies and actions: no change\n";
        for (const NameChange &change : compared.changes) {
            // Pads the word to 8 characters, so "lost" gets 4 blanks and "gained" 2. "reordered"
            // has 9 and gets the single blank that keeps it apart from the next word; without that
            // case the unsigned subtraction would wrap round.
            text += "  " + change.change + std::string(change.change.size() < 8 ? 8 - change.change.size() : 1, ' ') +
                    ListWords(change) + "\n";
            text += "          " + change.name + "\n";
            // The places are the same on both sides here, perhaps in another order. When only the
            // rank among the names has changed, the "was" and "now" lines read alike.
            if (change.change == "reordered") {
                OriginLines(text, "          ", "was ", change.before);
                OriginLines(text, "          ", "now ", change.after);
                continue;
            }
            // A gained or lost name has origins on one side only, so just that side is printed.
            if (change.change == "gained") OriginLines(text, "          ", "from ", change.after);
            else if (change.change == "lost") OriginLines(text, "          ", "from ", change.before);
            else {
                OriginLines(text, "          ", "was from ", change.before);
                OriginLines(text, "          ", "now from ", change.after);
            }
        }
    }
    return text;
}

} // namespace qmtool
