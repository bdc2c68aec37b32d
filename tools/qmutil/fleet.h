// The whole fleet at once: every leaf object (CN=) of a directory looked
// up as `report` looks up a workstation and its user, in the workstation
// scope with "Workstation Package" and in the user scope with "User
// Package". `plan` runs it on two directories and groups what changes;
// `who-gets` reads one run the other way round.
//
// The lookups are the exports' own (report's GatherReport). The search
// policy that governs an object follows from its parent container alone
// (the discovery climbs the containers; the ceiling comes from the
// object's parent or the partitions above it), so the objects are grouped
// by their parent container and the search policy is discovered once per
// group and scope, into a registry store of the worker's own, before the
// group's lookups read it from there. On Linux the groups run in worker
// processes (fork), each with its own private store; on Windows in the
// tool's own process. Nothing outside a private folder is written: the
// machine's cache, the directory files and a server stay as they were.
#ifndef QMUTIL_FLEET_H
#define QMUTIL_FLEET_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cause.h"
#include "tool.h"

namespace qmtool {

// A name folded as the library compares names (A-Z only), for keys.
inline std::string FoldedName(const std::string &text)
{
    std::string folded = text;
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// A text of the run, by number: names repeat across a fleet (the same
// policies, packages and places for thousands of objects), so each is kept
// once. 0 is "".
using TextId = uint32_t;

class TextTable {
public:
    TextTable() { texts_.emplace_back(); }
    TextId Id(const std::string &text);
    const std::string &Text(TextId id) const { return texts_[id]; }
    size_t Size() const { return texts_.size(); }

private:
    std::vector<std::string> texts_;
    std::unordered_map<std::string, TextId> ids_;
};

// A name that a lookup took, with the place and the package it came from.
struct FleetFound {
    TextId name = 0, kind = 0, place = 0, package = 0;
};

struct FleetClass {
    TextId policy_class = 0;
    bool has_first = false;
    FleetFound first;      // QMGetAssociatedObject's answer and its place
    int32_t first_code = 0;
    std::vector<FleetFound> all; // QMGetAllAssociatedObjects', in order
    int32_t all_code = 0;
};

// A place of the walk, as the scheduled-action lookup (which visits every
// place) saw it.
struct FleetPlace {
    TextId kind = 0, name = 0, package = 0;
    int32_t code = 0;
};

// What applies to one object in one scope.
struct FleetSubject {
    bool evaluated = false;
    int32_t context_code = 0; // the object check (ObjectCheck)
    int32_t read_code = 0;
    uint32_t order = 0;       // the search policy the lookups searched with
    TextId ceiling = 0;
    std::vector<FleetClass> classes;
    std::vector<FleetFound> actions;
    int32_t actions_code = 0;
    std::vector<FleetPlace> places;
    std::vector<TextId> failures; // "KIND PLACE: WHAT (CODE)", the report's failed places
    bool Present() const { return context_code == 0 && (read_code == 0 || read_code == DIR_ERR_NO_SUCH_ATTRIBUTE); }
};

// The discovery of one group's search policy in one scope.
struct FleetDiscovery {
    int32_t result = 0;
    TextId holder = 0;        // the container that holds it, 0: none (the defaults)
    TextId search_policy = 0;
    TextId problem = 0;       // what went wrong with it, 0: nothing
    std::vector<TextId> containers; // the containers it read, nearest first
};

// The objects of a run, grouped by the container whose search policy
// governs them.
struct FleetGroup {
    std::string container;          // the objects' parent container
    std::vector<uint32_t> objects;  // indices into FleetObjects::names
};

struct FleetObjects {
    std::vector<std::string> names; // every leaf object of either side, as first spelt
    std::vector<FleetGroup> groups;
};

// The two scopes of a run, in the order of FleetSide's entries.
constexpr uint32_t kFleetScopes[2] = {SEARCH_SCOPE_WORKSTATION, SEARCH_SCOPE_USER};
inline size_t ScopeIndex(uint32_t scope) { return scope == SEARCH_SCOPE_USER ? 1 : 0; }
const char *PackageClassOf(uint32_t scope);
// "workstation"/"workstations", "user"/"users".
std::string ScopeNoun(uint32_t scope, size_t count);

// One directory's answers for every object of the run.
struct FleetSide {
    DirectorySource source;
    std::vector<FleetSubject> subjects;       // [object * 2 + ScopeIndex(scope)]
    std::vector<FleetDiscovery> discoveries;  // [group * 2 + ScopeIndex(scope)]
    const FleetSubject &Subject(uint32_t object, uint32_t scope) const
    {
        return subjects[object * 2 + ScopeIndex(scope)];
    }
};

// The leaf objects that a directory file holds (a "tree" other than `tree`
// is passed over), appended to `names`; "partition" objects are listed in
// `partitions` (folded), since a search policy of search type 2 can stop at
// them.
void ListLeafObjects(const std::string &file, const std::string &tree, std::vector<std::string> &names,
                     std::vector<std::string> &partitions);
// The union of the lists (without regard to A-Z case), below `under` when
// it is not "", grouped.
FleetObjects GroupObjects(const std::vector<std::vector<std::string>> &lists,
                          const std::vector<std::string> &partitions, const std::string &under);

// How a run goes.
struct FleetSettings {
    unsigned jobs = 0;          // worker processes; 0: one per processor
    bool progress = false;      // a progress line on stderr
    bool one_at_a_time = false; // for measurements: every object discovers for itself, in one process
    bool forward_trace = false;
    std::string private_folder; // where the workers' stores and results go
    std::string label;          // for the progress line: "current", "NEW"
};

// Every object of `objects` looked up against the directory loaded now.
// Throws ToolError when a worker fails; an interrupting signal ends the
// tool (see FleetPrivateFolder) after the workers are stopped and the
// private folder removed.
FleetSide EvaluateSide(const FleetObjects &objects, const DirectorySource &source, const FleetSettings &settings,
                       TextTable &texts);

// A private folder for the run (under TMPDIR, else /tmp), removed with
// everything in it when the object goes; while it lives, SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and SIGPIPE are held back and taken at the run's checkpoints: the
// workers are stopped, the folder removed, and the tool ends by the signal.
class FleetPrivateFolder {
public:
    FleetPrivateFolder();
    ~FleetPrivateFolder();
    FleetPrivateFolder(const FleetPrivateFolder &) = delete;
    FleetPrivateFolder &operator=(const FleetPrivateFolder &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};
// A checkpoint: ends the tool when an interrupting signal is pending.
void FleetCheckpoint();

// The directory of a fleet command: --directory FILE|URI (one), else
// QM_DIRECTORY, else the sample. A server is exported into the private
// folder (DirSimExportDirectory, nothing written to it) and read from that
// file, so that its lookups never reach the server; a server that
// QM_DIRECTORY names is dropped from the setting, so that no load of the
// run goes into it. The directory is loaded; the files that hold its
// objects are given back.
struct FleetDirectory {
    DirectorySource source;
    std::vector<std::string> files; // the directory files read
};
FleetDirectory LoadFleetDirectory(const ParsedArguments &arguments, const std::string &private_folder);

// How many levels a container lies above the object: 1 its parent, 0 not
// above it.
uint32_t ContainerLevel(const std::string &object, const std::string &container);
// "group CN=X", "container OU=A.O=T (level 1)", "the object".
std::string PlaceWords(const std::string &object, const std::string &kind, const std::string &place);

// A fleet command's own error handling: the exit status 2 for trouble,
// with the message on stderr (and a JSON document with --json).
int FleetTrouble(const char *command, const std::string &message, bool usage, bool json, const Cause &cause = {});

// The options the fleet commands share. The list is inline, so that it is
// made before the commands of the files that include this header are.
extern const Option kFleetDirectoryOption;
extern const Option kUnderOption;
extern const Option kQuietOption;
extern const Option kJobsOption;
extern const Option kOneAtATimeOption;
inline const OptionList kFleetOptions = {&kFleetDirectoryOption, &kTreeOption, &kUnderOption, &kJsonOption,
                                         &kQuietOption, &kJobsOption, &kOneAtATimeOption, &kTraceOption};
FleetSettings FleetSettingsOf(const ParsedArguments &arguments);

} // namespace qmtool

#endif
