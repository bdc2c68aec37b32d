// qmutil report: what applies to a workstation (and its user) and why, put
// together from the explanations of the lookups (explain.h), one per
// question: the scheduled actions of each object, then the first policy and
// every policy of each class that the object's packages lead to.
#ifndef QMUTIL_REPORT_H
#define QMUTIL_REPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "explain.h"
#include "tool.h"

namespace qmtool {

// One "DM:Policy" value of a package.
struct PackageReference {
    uint32_t flags = 0;
    std::string target;
    std::string class_name;
};

// A package that places of the walk refer to, and what it refers to.
struct PackageSeen {
    std::string name;
    int32_t code = 0; // the read of its "DM:Policy": 0, or the directory's code
    std::vector<PackageReference> references;
};

// The two lookups of one policy class.
struct ClassLookups {
    std::string policy_class;
    Explanation first; // QMGetAssociatedObject
    Explanation all;   // QMGetAllAssociatedObjects
};

// Where a name was found: the kind of place ("object", "group",
// "container"), the place and its package.
struct Origin {
    std::string kind;
    std::string place;
    std::string package;
};
bool operator==(const Origin &left, const Origin &right);

// A reference found on the way and not used, with the reason.
struct NotApplied {
    std::string list;         // "policies" (of policy_class), "actions" or "packages"
    std::string policy_class; // the class, for "policies"
    std::string name;         // the reference's target
    // "turned-off" (flags bit 0 clear), "duplicate" (of an earlier one),
    // "wrong-class" (a package of another class), "above-ceiling",
    // "after-first-of-package" (a package gives one policy of a class),
    // "after-first" (QMGetAssociatedObject, all 0, takes only the first),
    // "unreadable" (with its code)
    std::string kind;
    std::string reason; // the reason in words
    Origin origin;
    int32_t code = 0;
};

// What applies to one object: the workstation or the user.
struct SubjectReport {
    std::string role;          // "workstation" or "user"
    uint32_t scope = 0;        // its search scope
    std::string object;
    std::string package_class; // the class of the packages followed
    ObjectCheck check;
    Explanation scheduled;     // QMGetAllScheduledObjects, the first lookup made
    // When every lookup took the search policy from the cache: the
    // discovery (QMCacheSearchPolicy) run again in a private cache, to tell
    // which container holds it and whether the directory still gives it.
    bool rediscovered = false;
    Explanation rediscovery;
    std::vector<PackageSeen> packages;
    std::vector<ClassLookups> classes; // in the order their packages name them
    std::vector<NotApplied> not_applied; // by list: each class's, the actions', the packages'
};

struct Report {
    DirectorySource source;
    std::vector<SubjectReport> subjects;
    std::string what_if; // the what-if line (WhatIfCache::Line), "" for a real run
    std::string made_at; // when: UTC, ISO 8601 (SOURCE_DATE_EPOCH fixes it)
    std::string host;    // where (QM_REPORT_HOST fixes it)
};

// What a report asks.
struct ReportRequest {
    std::string workstation;
    std::string user; // "" for none
    std::string workstation_package = "Workstation Package";
    std::string user_package = "User Package";
    bool forward_trace = false; // --trace: the library's lines go on to stderr too
    // The lookups read a what-if copy of the cache (--search-order,
    // --ceiling): its search policy is the one given, so no discovery runs
    // again to tell which container holds it.
    bool what_if = false;
};

// A search-policy cache of its own for `work`: the registry switched to an
// empty store, removed afterwards, and switched back to the store in use
// before (nested calls included). Only the Linux build's registry stand-in
// can switch stores; on Windows PrivateCacheAvailable() is false and
// WithPrivateCache throws.
bool PrivateCacheAvailable();
void WithPrivateCache(const std::function<void()> &work);
// The store that --registry chose ("" for the default one), to switch back to.
void ChosenRegistryStore(const std::string &store);

// Runs every lookup of the report against the directory loaded now and the
// registry cache as it stands: the one place where the report's lookups
// start.
Report GatherReport(const ReportRequest &request, const DirectorySource &source);

// ------------------------------------------------------- derived facts

struct FoundName {
    std::string name;
    Origin origin;
};
// Every name that a lookup took, in the order found, with its place.
std::vector<FoundName> FoundNames(const Explanation &explanation);
// The first policy's place, for QMGetAssociatedObject; false when none.
bool FirstFound(const Explanation &explanation, FoundName &found);

// The search policy that the report's lookups searched with.
struct SearchPolicyInForce {
    std::vector<std::string> order; // the four steps
    uint32_t order_value = 0;
    std::string ceiling;             // "" or "[Root]": no limit
    bool discovered = false;         // a lookup of the report discovered it
    bool cached = false;             // the cache holds it now
    std::string problem;             // "" or what went wrong with the discovery
    bool holder_known = false;       // discovered now, or again in a private cache and the same
    std::string container;           // the container that holds it, when known
    std::string search_policy;       // the "Search Policy" object found there
    // Discovered again in a private cache, and not the one cached: what the
    // directory gives now, which lookups take once the cache is forgotten.
    bool directory_differs = false;
    uint32_t directory_order = 0;
    std::string directory_ceiling;
    std::string directory_container;     // "" when no container holds one
    std::string directory_search_policy;
    std::string registry_key;
};
SearchPolicyInForce SearchPolicyOf(const SubjectReport &subject);
// "groups, object, containers": the steps that are not "none".
std::string OrderText(const std::vector<std::string> &order);
// "02 01 04 00"
std::string OrderBytes(uint32_t order);
bool NoCeiling(const std::string &ceiling);

// A place (or a container of the discovery) that could not be read, or a
// package that could not be, with the code as the library gave it.
struct PlaceFailure {
    std::string kind;  // "object", "group", "container", "package", "search policy discovery"
    std::string place;
    std::string what;  // what failed there
    int32_t code = 0;
};
std::vector<PlaceFailure> FailuresOf(const SubjectReport &subject);

// One place of the walk as the list lookups visit it, with what every
// lookup of the report took there.
struct WalkPlace {
    uint32_t index = 0; // 1, 2, ... in search order
    std::string kind;
    std::string name;
    std::string package;
    int32_t code = 0;   // the place's outcome in the scheduled-action lookup
    bool ceiling = false;
    bool top = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> policies; // class, names
    std::vector<std::string> actions;
    std::vector<std::string> wins; // classes whose first policy comes from here
};
std::vector<WalkPlace> WalkOf(const SubjectReport &subject);
// The containers above the last one searched, up to the top of the tree:
// the ones the ceiling keeps out.
std::vector<std::string> ContainersAboveCeiling(const SubjectReport &subject);

// The summary at the top of the report: one line for each object, what
// applies to it, how much was found and not applied.
struct SummaryLine {
    std::string label; // "object", "user", "applies", "not applied"
    std::string text;
    std::vector<std::string> pieces; // the text in the pieces it may wrap between
};
std::vector<SummaryLine> SummaryOf(const Report &report);

// The report as one JSON document's members "subjects" etc.
void WriteReport(Json &json, const Report &report);
// The report as text for an 80-column terminal or a mail.
std::string ReportText(const Report &report);
// The report as one self-contained HTML page.
std::string ReportHtml(const Report &report);
// Text as HTML text or attribute value: & < > " ' escaped.
std::string HtmlEscape(const std::string &text);
// The CSS of the report's page, for other pages of the tool to share.
const char *ReportPageStyle();

// ---------------------------------------------------------- comparison

// What changes for the objects between two reports (before: the current
// directory; after: the other file).
struct NameChange {
    std::string change; // "gained", "lost", "moved" (other places), "reordered" (the same, in another order)
    std::string list;   // "first", "all" or "actions"
    std::string policy_class; // "" for the scheduled actions
    std::string name;
    std::vector<Origin> before, after;
};
struct SubjectComparison {
    std::string role;
    std::string object;
    bool in_before = false, in_after = false; // the object is in each directory
    std::vector<std::string> search_policy;  // lines that say what changed
    std::vector<NameChange> changes;
};
std::vector<SubjectComparison> CompareReports(const Report &before, const Report &after);
void WriteComparison(Json &json, const std::vector<SubjectComparison> &comparison);
std::string ComparisonText(const Report &before, const Report &after,
                           const std::vector<SubjectComparison> &comparison);

} // namespace qmtool

#endif
