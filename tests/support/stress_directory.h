// The directory of the lookup stress tests: a workstation in a group and
// two containers. Each place has a package with a policy and a scheduled
// action of its own, so every search order and ceiling gives its own
// answers; O=Corp also holds the search policy that discovery finds
// (groups, then the object; no ceiling).
#ifndef STRESS_DIRECTORY_H
#define STRESS_DIRECTORY_H

#include <string>

// The directory file's text, for the tree of that name.
inline std::string StressDirectory(const std::string &tree)
{
    return R"({
  "tree": ")" + tree + R"(",
  "objects": [
    { "name": "O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgTop.O=Corp", "class": "Workstation Package" },
        { "flags": 1, "target": "CN=SPPkg.O=Corp", "class": "Container Package" } ] } },
    { "name": "CN=SPPkg.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=SP.O=Corp", "class": "Search Policy" } ] } },
    { "name": "CN=SP.O=Corp", "attributes": { "DM:Search Order": ["10"], "DM:Search Type": 0 } },
    { "name": "OU=Sales.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgSales.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": {
        "Group Membership": { "syntax": 1, "values": ["CN=G1.O=Corp"] },
        "DM:Policy": [ { "flags": 1, "target": "CN=PkgWS.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=G1.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgG.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=PkgTop.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolTop.O=Corp", "class": "Workstation Policy" },
        { "flags": 1, "target": "CN=ActTop.O=Corp", "class": "Scheduled Action" } ] } },
    { "name": "CN=PkgSales.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolSales.O=Corp", "class": "Workstation Policy" },
        { "flags": 1, "target": "CN=ActSales.O=Corp", "class": "Scheduled Action" } ] } },
    { "name": "CN=PkgWS.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolWS.O=Corp", "class": "Workstation Policy" },
        { "flags": 1, "target": "CN=ActWS.O=Corp", "class": "Scheduled Action" } ] } },
    { "name": "CN=PkgG.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolG.O=Corp", "class": "Workstation Policy" },
        { "flags": 1, "target": "CN=ActG.O=Corp", "class": "Scheduled Action" } ] } },
    { "name": "CN=ActTop.O=Corp", "attributes": { "QM:SCHED Impersonation": 0 } },
    { "name": "CN=ActSales.O=Corp", "attributes": { "QM:SCHED Impersonation": 1 } },
    { "name": "CN=ActWS.O=Corp", "attributes": { "QM:SCHED Impersonation": 2 } },
    { "name": "CN=ActG.O=Corp", "attributes": { "QM:SCHED Impersonation": 3 } }
  ]
})";
}

#endif
