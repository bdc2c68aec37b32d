// qmutil plan: what a directory change does to every object, grouped by
// change ("CN=Sales Desktop Policy: 312 workstations lose it, 12 of them get
// CN=Lab Desktop Policy instead"), as text, JSON and an HTML page.
#ifndef QMUTIL_FLEET_PLAN_H
#define QMUTIL_FLEET_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "fleet.h"

namespace qmtool {

// One object of a group of changes: what it had and what it gets.
struct PlanEntry {
    uint32_t object = 0;
    Json before; // the group kind's own form; null for nothing
    Json after;
    std::string after_name; // first-policy groups: the policy it gets instead, "" none
};

struct PlanGroup {
    std::string kind;   // "search_policy", "first", "moved", "list", "actions", "failure"
    uint32_t scope = 0;
    std::string policy_class; // "first", "moved", "list"
    std::string name;         // the policy or action; "first": the one lost ("" had none)
    std::string change;       // "lost", "gained", "moved", "changed"
    std::string before, after; // "search_policy", "failure": the two sides in words
    std::vector<PlanEntry> entries;
};

struct Plan {
    const FleetObjects *objects = nullptr;
    DirectorySource current, proposed;
    std::string under;
    std::vector<PlanGroup> groups;
    size_t changed_objects = 0;
};

Plan ComparePlan(const FleetObjects &objects, const FleetSide &current, const FleetSide &proposed,
                 const TextTable &texts);
// The group's line: "CN=X, first \"Workstation Policy\": 312 workstations lose it, ...".
std::string PlanGroupLine(const PlanGroup &group);
std::string PlanText(const Plan &plan);
void WritePlan(Json &json, const Plan &plan);
std::string PlanHtml(const Plan &plan);

} // namespace qmtool

#endif
