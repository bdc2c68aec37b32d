// --explain for the three lookups: what the search policy was and where it
// came from, and every place that the walk visited, in order, with what it
// found there. Built from the library's diagnostic events
// (qmutil_events.h), captured during the call and taken apart: its reads
// of the cached search policy (QM_EVENT_CACHE_READ) tell what it found
// cached and what it searched with, the rest the places. The trace lines are captured too, to be shown; nothing
// is read from their text.
#ifndef QMUTIL_EXPLAIN_H
#define QMUTIL_EXPLAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "cache_registry.h"
#include "qmutil_events.h"
#include "qmcommon/ascii.h"
#include "tool.h"

namespace qmtool {


// The names of the four steps of a search order, byte 0 first:
// "object", "groups", "containers" or "none".
std::vector<std::string> SearchOrderSteps(uint32_t order);

// Names compare as the library compares them: only A-Z fold.
inline bool SameName(const std::string &left, const std::string &right)
{
    return qmcommon::EqualFoldedAscii(left, right);
}

// One diagnostic event of the library, copied out of the sink's call: its
// id and fields as the library gave them, the names in UTF-8 ("" for a
// member the event does not set).
struct LibraryEvent {
    uint32_t id = 0;
    uint32_t fields = 0;
    std::string object;
    std::string place;
    std::string package;
    std::string found;
    std::string attribute;
    std::string class_name;
    std::string ceiling;
    int32_t code = 0;
    uint32_t order = 0;
    uint32_t number = 0;
    uint32_t step = 0;
    uint32_t scope = 0;
};
LibraryEvent CopyLibraryEvent(const QMEvent &event);

// Captures the library's events and trace lines while it lives; with
// `forward` the lines also go where the library sends them by default
// (QM_TRACE_FILE, else stderr), as --trace asks. Afterwards no event is
// taken, and the trace is discarded, or, with `forward`, left to the
// library's default.
class TraceCapture {
public:
    explicit TraceCapture(bool forward);
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    // The lines so far, without their line ends.
    const std::vector<std::string> &Lines() const { return lines_; }
    // The events so far, in the order they came.
    const std::vector<LibraryEvent> &Events() const { return events_; }

private:
    static void Sink(const char *line, void *user);
    static void EventSink(const QMEvent *event, void *user);
    std::vector<std::string> lines_;
    std::vector<LibraryEvent> events_;
    bool forward_;
};

enum class LookupKind {
    First,     // QMGetAssociatedObject
    All,       // QMGetAllAssociatedObjects
    Scheduled, // QMGetAllScheduledObjects
};

// One container that the discovery of the search policy looked at.
struct DiscoveryStop {
    std::string container;
    std::string package;       // its "Container Package", if any
    std::string search_policy; // the "Search Policy" that it leads to, if any
    int32_t code = 0;          // 0 when it holds the search policy
};

// One attribute of the search policy found, as the discovery read it.
struct SearchPolicyAttribute {
    std::string name;
    int32_t code = 0; // 0 read; else why not
};

// One place of the walk: the object, a group or a container.
struct PlaceVisit {
    uint32_t step_number = 0; // which step of the walk, counted from 1 as they ran
    std::string step;  // "object", "groups" or "containers"
    std::string kind;  // "object", "group" or "container"
    std::string name;
    std::string package;          // the package of the class, when found
    int32_t package_code = 0;     // the package read's code (0: found)
    bool package_read_failed = false; // the place itself could not be read
    bool policy_read = false;     // the package's references were read
    int32_t policy_code = 0;      // their read's code
    std::vector<std::string> found; // policies or scheduled actions taken here
    uint32_t actions_passed_over = 0; // scheduled: references whose impersonation read failed
    int32_t code = 0;             // this place's outcome
    bool ceiling = false;         // the place is the context ceiling
    bool top = false;             // a top-level container: the climb ends here
    bool ends_search = false;     // the single lookup stops at this place
};

// A step of the walk as it ran: the object, the groups or the containers.
struct StepRun {
    std::string step;
    int32_t code = 0;      // the step's code where the library traced one
    bool has_code = false;
    std::string note;      // why it visited no place, when it did not
};

struct Explanation {
    LookupKind kind = LookupKind::First;
    uint32_t scope = 0;
    std::string object;
    std::string package_class;
    std::string policy_class; // empty for the scheduled actions
    bool containers_only = false;
    bool leaf = false;

    // The call's reads of the cache (QM_EVENT_CACHE_READ): the first, what
    // it found; the last, what it searched with. Without a read (refused
    // arguments) both stay as made, the key path filled in by ExplainEvents.
    CachedSearchPolicy before;
    CachedSearchPolicy after;
    bool cache_read = false; // the call read the cache
    bool discovered = false;   // the call ran QMCacheSearchPolicy
    std::vector<DiscoveryStop> discovery;
    std::vector<SearchPolicyAttribute> search_policy_attributes;
    bool discovery_wrote = false;    // it went on to write the registry
    std::string discovered_ceiling;  // what it wrote
    uint32_t discovered_order = 0;
    int32_t discovery_write_code = 0; // the registry's answer to that write

    std::string directory;      // which directory was read (DirectoryText)
    std::string object_warning; // the object check's warning, "" when the object is there
    bool no_context = false;    // the tool's own context could not be opened either

    std::vector<StepRun> steps;
    std::vector<PlaceVisit> places;
    std::vector<std::string> passed_over; // why steps of the order did not run
    int32_t result = 0;
    std::vector<std::string> trace;

    // The search policy that the walk ran with, as the library had it.
    bool walked = false; // the lookup prepared its walk
    uint32_t walk_order = 0;
    std::string walk_ceiling; // "" for none
    std::vector<LibraryEvent> events; // the library's events of the call, in order
};

// Whether the directory answered a container read of the discovery: it
// read the container (0, 2: a reply without the package) or said that the
// container or its "DM:Policy" is not there (-601, -603).
bool ContainerAnswered(const DiscoveryStop &stop);

// What came of a discovery (QMCacheSearchPolicy) as its trace tells, with
// its own result when it is known (the cache command) or the cache read
// after it (a lookup, which does not look at that result).
struct DiscoveryOutcome {
    bool cached = false;   // its search policy, or the defaults, were cached
    bool answered = false; // a container read got an answer
    int32_t code = 0;      // the code behind `text`
    std::string text;      // "" when it went as it should, else what went wrong
};
DiscoveryOutcome OutcomeOfDiscovery(const Explanation &explanation, bool result_known, int32_t result);
// The member "outcome" of a discovery.
void WriteDiscoveryOutcome(Json &json, const DiscoveryOutcome &outcome);
// The member "discovery": the containers checked, in order.
void WriteDiscoveryStops(Json &json, const std::vector<DiscoveryStop> &stops);

// Takes the captured events of one lookup (or of a discovery alone) apart
// into the explanation; `lines`, the captured trace, is kept as it is for
// the JSON document. `explanation` comes with the call's own facts (kind,
// scope, names, mode, before, after, result) filled in.
void ExplainEvents(const std::vector<LibraryEvent> &events, const std::vector<std::string> &lines,
                   Explanation &explanation);

// The explanation for a reader who has never seen the library's code.
void PrintExplanation(const Explanation &explanation);
// The member "explain": {...} of the command's JSON document.
void WriteExplanation(Json &json, const Explanation &explanation);

} // namespace qmtool

#endif
