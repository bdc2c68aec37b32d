// --explain: the lookups' search told from the registry cache and the
// library's diagnostic events.
#include "explain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache_registry.h"
#include "qmutil_events.h"
#include "qmcommon/search_order.h"
#include "tool.h"

namespace qmtool {

// ------------------------------------------------------------ the cache

std::vector<std::string> SearchOrderSteps(uint32_t order)
{
    // Every call returns four entries, one per step position, in the order in which the steps are
    // to run. Unused positions are kept in the list rather than dropped, which is why StepsText
    // skips "none" itself while the JSON output shows all four.
    std::vector<std::string> steps;
    for (int byte = 0; byte < 4; ++byte) {
        steps.push_back(qmcommon::StepName(qmcommon::StepAt(order, static_cast<uint32_t>(byte))));
    }
    return steps;
}

// ---------------------------------------------------------- the capture

namespace {

std::string NameOf(const QMWCHAR *name)
{
    // A null name and an empty one both become "", so code that reads the copied events can test
    // empty() and need not tell the two apart.
    if (name == nullptr) return "";
    size_t units = 0;
    while (name[units] != 0) ++units;
    return Utf8FromWide(name, units);
}

// What the walk searched with: the cache as the call left it; when the
// discovery's finding could not be cached or read back, what the lookup
// took from the discovery for that call alone.
bool SearchedWithoutTheCache(const Explanation &x)
{
    // All three conditions matter. Without a walk there are no walk values to use, without a
    // discovery write the cache is the source, and a code of 0 in the last cache read means that
    // the cached values are readable. Only when that read failed after a discovery do walk_order
    // and walk_ceiling take over.
    return x.walked && x.discovery_wrote && x.after.code != 0;
}
uint32_t SearchedOrder(const Explanation &x)
{
    // Text, JSON and the passed-over reasons in Finish take the order from here, so they agree on
    // which order the search used. Reading x.after.order directly would report the wrong one when
    // the cache could not be used.
    return SearchedWithoutTheCache(x) ? x.walk_order : x.after.order;
}
std::string SearchedCeiling(const Explanation &x)
{
    return SearchedWithoutTheCache(x) ? x.walk_ceiling : x.after.ceiling;
}

} // namespace

// Turns the event's wide names into strings owned by the copy, so a LibraryEvent can be stored and
// read later without depending on the pointers in the QMEvent.
LibraryEvent CopyLibraryEvent(const QMEvent &event)
{
    LibraryEvent copy;
    copy.id = event.id;
    copy.fields = event.fields;
    copy.object = NameOf(event.object);
    copy.place = NameOf(event.place);
    copy.package = NameOf(event.package);
    copy.found = NameOf(event.found);
    copy.attribute = NameOf(event.attribute);
    copy.class_name = NameOf(event.class_name);
    copy.ceiling = NameOf(event.ceiling);
    copy.code = event.code;
    copy.order = event.order;
    copy.number = event.number;
    copy.step = event.step;
    copy.scope = event.scope;
    return copy;
}

// Registers this object's address with both sinks, so the object has to stay where it is until its
// destructor has run. The capture covers exactly its own lifetime.
TraceCapture::TraceCapture(bool forward) : forward_(forward)
{
    QMSetTraceSink(Sink, this);
    QMSetEventSink(EventSink, this);
}

namespace {
// These two take over the trace when a capture ends. They ignore the user pointer, so they can
// stay installed after the TraceCapture is gone.
void DiscardLine(const char *, void *) {}
void ForwardLine(const char *line, void *) { ForwardTraceLine(line); }
} // namespace

// Detaches both sinks before the members are destroyed; a sink still holding this pointer would
// write into freed vectors. The trace is not handed back to whichever sink was there before the
// capture: a forwarding capture leaves a forwarding sink, a quiet one leaves a sink that drops the
// lines.
TraceCapture::~TraceCapture()
{
    QMSetEventSink(nullptr, nullptr);
    QMSetTraceSink(forward_ ? ForwardLine : DiscardLine, nullptr);
}

void TraceCapture::EventSink(const QMEvent *event, void *user)
{
    // The event is copied before the callback returns, and the vector keeps arrival order, on
    // which EventReader depends to tell which place or step an event is about.
    static_cast<TraceCapture *>(user)->events_.push_back(CopyLibraryEvent(*event));
}

// Stores the line without its line ending, since the JSON trace lists lines as separate strings,
// but forwards the line exactly as it came in.
void TraceCapture::Sink(const char *line, void *user)
{
    TraceCapture *capture = static_cast<TraceCapture *>(user);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    capture->lines_.push_back(text);
    if (capture->forward_) ForwardTraceLine(line);
}

// ------------------------------------------------------- the events read

namespace {


// A small state machine over the event stream. Many events do not say which container, step or
// place they concern, so their meaning comes from what was seen before: in_discovery_ chooses
// between discovery and walk, current_ marks the open place, and attribute_ holds the last
// attribute entered. Feed it the events in order, then call Finish once.
class EventReader {
public:
    // Keeps a reference and fills the caller's Explanation directly, so that object must outlive
    // the reader.
    explicit EventReader(Explanation &explanation) : x_(explanation) {}

    // Offers an event first to the discovery, then to the step and place cases, then to the open
    // place, and last to the attribute and step failures. An event that no stage knows is ignored.
    void Event(const LibraryEvent &event)
    {
        if (event.id == QM_EVENT_DISCOVERY_ENTERED) {
            x_.discovered = true;
            in_discovery_ = true;
            return;
        }
        // The discovery has to come first, because it reads packages and policies with the same
        // event ids as the walk. Otherwise its PACKAGE_FOUND or POLICY_FOUND could be taken for a
        // place's. What it does not claim, such as a cache read, goes on to the cases below.
        if (in_discovery_ && DiscoveryEvent(event)) return;
        switch (event.id) {
        case QM_EVENT_CACHE_READ: {
            CachedSearchPolicy read;
            read.key_path = SearchPolicyKeysOf(event.scope).key_path;
            read.code = event.code;
            read.order = event.order;
            read.ceiling = event.ceiling;
            read.ceiling_unusable = event.number != 0;
            // The first read fills both before and after; later ones replace only after. With a
            // single read the two are equal; with a failed read, a discovery and a second read,
            // before keeps the failure that started the discovery and after shows the final state.
            if (!x_.cache_read) x_.before = read;
            x_.after = read;
            x_.cache_read = true;
            return;
        }
        case QM_EVENT_LOOKUP_OBJECT:
            // The walk starts here, so the discovery is over even if no DISCOVERY_CACHED event
            // closed it. The order and ceiling are kept because they are the ones used when the
            // cache cannot be read back.
            in_discovery_ = false;
            x_.walked = true;
            x_.walk_order = event.order;
            x_.walk_ceiling = event.ceiling;
            return;
        case QM_EVENT_LOOKUP_LEAF:
            x_.leaf = true;
            return;
        case QM_EVENT_STEP_CONTAINERS_ONLY:
            BeginStep("containers");
            return;
        case QM_EVENT_STEP_OBJECT:
        case QM_EVENT_STEP_OBJECT_COLLECTING:
            BeginStep("object");
            // The object step has just one place, and it is opened together with the step, so a
            // failure that comes before any package read still has a place to be recorded in.
            NewPlace("object", x_.object);
            return;
        case QM_EVENT_STEP_GROUPS:
            BeginStep("groups");
            return;
        case QM_EVENT_STEP_CONTAINERS:
            BeginStep("containers");
            return;
        case QM_EVENT_GROUP:
            // A group reported before any step was announced opens a "groups" step, so that its
            // step_number is at least 1 and the printing, which goes step by step, includes it.
            if (x_.steps.empty()) BeginStep("groups");
            NewPlace("group", event.place);
            return;
        case QM_EVENT_CONTAINER:
            // Containers reached while another step is the latest one get a step of their own;
            // further containers of the same climb join the step that is already open.
            if (x_.steps.empty() || x_.steps.back().step != "containers") BeginStep("containers");
            NewPlace("container", event.place);
            return;
        case QM_EVENT_PACKAGE_PLACE:
            // A package read begins; it belongs to the place just named.
            if (Current() == nullptr || Current()->name != event.place || package_seen_) {
                // Reached when the open place has another name, or has already had its package
                // read. The second case makes a repeated name a new visit instead of overwriting
                // the results of the first. The kind follows the running step, with "object" as
                // the fallback.
                const std::string step = x_.steps.empty() ? "" : x_.steps.back().step;
                NewPlace(step == "groups" ? "group" : step == "containers" ? "container" : "object",
                         event.place);
            }
            // Set after NewPlace, which clears it. It marks that the open place has had its read,
            // so the next PACKAGE_PLACE event starts a new place.
            package_seen_ = true;
            return;
        default:
            break;
        }
        // Current() is tested here because PlaceEvent dereferences it without a check of its own.
        if (Current() != nullptr && PlaceEvent(event)) return;
        switch (event.id) {
        case QM_EVENT_ATTRIBUTE_ENTERED:
            // The exit and refusal cases use this name rather than one from their own event, so
            // AttributeFailed judges a failure by the attribute entered last.
            attribute_ = event.attribute;
            return;
        case QM_EVENT_ATTRIBUTE_EXIT:
        case QM_EVENT_ATTRIBUTE_REFUSED:
            AttributeFailed(event.code);
            return;
        case QM_EVENT_OBJECT_STEP_FAILED:
        case QM_EVENT_GROUPS_STEP_FAILED:
        case QM_EVENT_CONTAINERS_STEP_FAILED:
            if (!x_.steps.empty()) {
                // The failure goes to the latest step, which is the one that was running. has_code
                // keeps a step that reported no failure apart from one that did, and the JSON
                // writes a step code only when it is set.
                x_.steps.back().code = event.code;
                x_.steps.back().has_code = true;
            }
            // An object step that read nothing (a name too short) gets its
            // code here.
            if (Current() != nullptr && Current()->kind == "object" && !package_seen_)
                Current()->code = event.code;
            return;
        default:
            return;
        }
    }

    // Settles what can be known only once all events are in: group entries without a name, the
    // ceiling and top marks, the place that answered, and the steps that did not run. It erases
    // places without adjusting current_index_, so no event may be passed in afterwards.
    void Finish()
    {
        // A group list that held no name: the library looks the empty name
        // up, which finds nothing; that is no place.
        for (size_t i = 0; i < x_.places.size();) {
            if (x_.places[i].kind == "group" && x_.places[i].name.empty()) {
                // Step numbers start at 1 and 0 means a place outside any step, hence the range
                // check before the subtraction. A note already set is kept, so an unreadable
                // "Group Membership" is not turned into "belongs to no group".
                const uint32_t number = x_.places[i].step_number;
                if (number >= 1 && number <= x_.steps.size() && x_.steps[number - 1].note.empty())
                    x_.steps[number - 1].note = "the object belongs to no group";
                x_.places.erase(x_.places.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
        // "[Root]" counts as no limit, just like an empty ceiling, so no container is marked as
        // the ceiling in either case.
        const std::string ceiling = SearchedCeiling(x_);
        const bool limited = !ceiling.empty() && !SameName(ceiling, "[Root]");
        for (PlaceVisit &place : x_.places) {
            // A place that gave a name counts as a success even if a later read there ended with a
            // code. policy_code still holds that code.
            if (!place.found.empty()) place.code = 0;
            if (place.kind == "container") {
                place.ceiling = limited && SameName(place.name, ceiling);
                // A name without a dot has no parent part left: "OU=LAB.O=ORG" is not the top,
                // "O=ORG" is.
                place.top = place.name.find('.') == std::string::npos;
            }
        }
        // A lookup for the first match ends at the first place that found something, so only that
        // place is marked and the loop stops there. Other lookups go on collecting and are not
        // marked here.
        if (x_.kind == LookupKind::First)
            for (PlaceVisit &place : x_.places)
                if (!place.found.empty()) {
                    place.ends_search = true;
                    break;
                }
        // Runs after the nameless groups are gone, so a step whose only place was such an entry
        // counts as unvisited. The more exact note it received above is not overwritten.
        for (size_t number = 1; number <= x_.steps.size(); ++number) {
            StepRun &step = x_.steps[number - 1];
            bool visited = false;
            for (const PlaceVisit &place : x_.places) visited = visited || place.step_number == number;
            if (!visited && step.note.empty()) step.note = "no place was searched";
        }

        // Steps of the order that did not run, and why.
        const std::vector<std::string> order = SearchOrderSteps(SearchedOrder(x_));
        // The object and group steps are tracked together because the same conditions rule both
        // out: a containers-only lookup or an object that is not a leaf.
        bool names_object_or_groups = false, names_containers = false;
        for (const std::string &step : order) {
            names_object_or_groups = names_object_or_groups || step == "object" || step == "groups";
            names_containers = names_containers || step == "containers";
        }
        // The containers-only reason comes first, so an object that is also not a leaf gets one
        // explanation for the missing steps and not two.
        if (x_.containers_only && names_object_or_groups)
            x_.passed_over.push_back("containers only: the object itself and its groups are not searched");
        else if (!x_.leaf && names_object_or_groups)
            x_.passed_over.push_back(x_.object + " is not a leaf object (its name does not begin with CN=): "
                                     "the object and group steps are passed over, and the climb "
                                     "starts at the object itself");
        if (x_.containers_only && !names_containers)
            x_.passed_over.push_back("containers only, but the search order has no container step: "
                                     "nothing is searched");
    }

private:
    // The discovery's events, from its entry to the order it writes.
    bool DiscoveryEvent(const LibraryEvent &event)
    {
        // Returns true when the event is used up, which keeps it from the walk's handling. This
        // first group of events needs no container to be open; the second switch below does.
        switch (event.id) {
        case QM_EVENT_DISCOVERY_CONTAINER: {
            DiscoveryStop stop;
            stop.container = event.place;
            // Each container starts out as "not found", so one whose reads report nothing more is
            // shown as holding no package. A later exit code or a found policy replaces it.
            stop.code = QM_ERROR_FILE_NOT_FOUND;
            x_.discovery.push_back(stop);
            return true;
        }
        case QM_EVENT_DISCOVERY_WRITING:
            x_.discovery_wrote = true;
            return true;
        case QM_EVENT_DISCOVERY_CEILING:
            x_.discovered_ceiling = event.ceiling;
            return true;
        case QM_EVENT_DISCOVERY_ORDER:
            x_.discovered_order = event.order;
            return true;
        case QM_EVENT_DISCOVERY_CACHED:
            x_.discovery_write_code = event.code;
            // From here on, package and policy events belong to the walk. Leaving the flag set
            // would add them to the last container of the discovery.
            in_discovery_ = false;
            return true;
        case QM_EVENT_ATTRIBUTE_ENTERED: {
            SearchPolicyAttribute attribute;
            attribute.name = event.attribute;
            x_.search_policy_attributes.push_back(attribute);
            return true;
        }
        case QM_EVENT_ATTRIBUTE_EXIT:
        case QM_EVENT_ATTRIBUTE_REFUSED:
            if (!x_.search_policy_attributes.empty())
                x_.search_policy_attributes.back().code = event.code;
            else if (event.id == QM_EVENT_ATTRIBUTE_REFUSED)
                x_.search_policy_attributes.push_back({"(the search policy)", event.code});
            return true;
        default:
            break;
        }
        // Without a container there is nothing to attach a package or policy result to, so the
        // event is left to the caller.
        if (x_.discovery.empty()) return false;
        DiscoveryStop &stop = x_.discovery.back();
        switch (event.id) {
        case QM_EVENT_PACKAGE_FOUND:
            stop.package = event.package;
            return true;
        case QM_EVENT_PACKAGE_EXIT:
        case QM_EVENT_POLICY_EXIT:
            stop.code = event.code;
            return true;
        case QM_EVENT_POLICY_FOUND:
            stop.search_policy = event.found;
            // Code 0 is what the printing takes as the sign that this container settled the search
            // policy.
            stop.code = 0;
            return true;
        // Entries, request details and failed reads say nothing more here.
        case QM_EVENT_PACKAGE_ENTERED:
        case QM_EVENT_PACKAGE_PLACE:
        case QM_EVENT_PACKAGE_READ_FAILED:
        case QM_EVENT_POLICY_ENTERED:
        case QM_EVENT_POLICY_PACKAGE:
        case QM_EVENT_POLICY_CLASS:
        case QM_EVENT_POLICY_READ_FAILED:
            return true;
        default:
            return false;
        }
    }

    // What a place's reads gave.
    bool PlaceEvent(const LibraryEvent &event)
    {
        // The reference is valid only because nothing in this switch adds to x_.places. The caller
        // has made sure that a place is open.
        PlaceVisit &place = *Current();
        switch (event.id) {
        case QM_EVENT_PACKAGE_READ_FAILED:
            place.package_read_failed = true;
            place.package_code = event.code;
            // A place keeps package_code and policy_code apart to explain which read failed, while
            // code carries the outcome of the latest stage. A failed package read sets both
            // package_code and code.
            place.code = event.code;
            return true;
        case QM_EVENT_PACKAGE_FOUND:
            place.package = event.package;
            place.package_code = 0;
            return true;
        case QM_EVENT_PACKAGE_EXIT:
            place.package_code = event.code;
            place.code = event.code;
            return true;
        case QM_EVENT_POLICY_ENTERED:
        case QM_EVENT_ACTIONS_ENTERED:
            place.policy_read = true;
            // Starting the read clears the codes. If no failure and no name follows, the 0 stays
            // and PolicyFailure words it as a package that refers to nothing. policy_read tells
            // this from a place whose package was never opened.
            place.policy_code = 0;
            place.code = 0;
            return true;
        case QM_EVENT_POLICY_READ_FAILED:
        case QM_EVENT_ACTIONS_READ_FAILED:
        case QM_EVENT_POLICY_EXIT:
        case QM_EVENT_ACTIONS_EXIT:
            place.policy_code = event.code;
            place.code = event.code;
            return true;
        case QM_EVENT_POLICY_FOUND:
        case QM_EVENT_ACTION_FOUND:
            // Appended rather than assigned, since one place can give several names; their order
            // here is the order in which they were found.
            place.found.push_back(event.found);
            return true;
        case QM_EVENT_FOUND_IN_CONTAINER:
            // The library itself reports that this container ended the search, so the mark does
            // not depend on the lookup kind that Finish checks.
            place.ends_search = true;
            return true;
        case QM_EVENT_PACKAGE_ENTERED:
        case QM_EVENT_POLICY_PACKAGE:
        case QM_EVENT_POLICY_CLASS:
            return true;
        default:
            return false;
        }
    }

    void AttributeFailed(int32_t code)
    {
        // An action whose attribute cannot be used is only counted. The place's code stays as it
        // is, because other references in the same package may still give an action.
        if (attribute_ == "QM:SCHED Impersonation" && Current() != nullptr) {
            ++Current()->actions_passed_over;
            return;
        }
        if (attribute_ == "Group Membership" && !x_.steps.empty() && code != QM_ERROR_INSUFFICIENT_BUFFER) {
            // The note sits on the step, not on a place, because no group place exists when the
            // membership cannot be read. The buffer code is left out of this case, and the step's
            // other events speak for it.
            x_.steps.back().note = "the object's \"Group Membership\" cannot be read (" +
                                   ResultText(code) + "): no group is searched";
        }
    }

    void BeginStep(const std::string &step)
    {
        StepRun run;
        run.step = step;
        x_.steps.push_back(run);
        // Closes the previous place, so events that arrive before the new step names its first
        // place are not written into a place of the step before.
        current_ = false;
    }

    void NewPlace(const std::string &kind, const std::string &name)
    {
        PlaceVisit place;
        // Taken after BeginStep has added the step, so the size is the 1-based number of the
        // running step: the second step gives 2. Without a step it is 0.
        place.step_number = static_cast<uint32_t>(x_.steps.size());
        place.step = x_.steps.empty() ? kind : x_.steps.back().step;
        place.kind = kind;
        place.name = name;
        place.code = QM_ERROR_FILE_NOT_FOUND;
        x_.places.push_back(place);
        // An index is kept instead of a pointer, because a later push_back may move the places in
        // memory.
        current_index_ = x_.places.size() - 1;
        current_ = true;
        package_seen_ = false;
    }

    Explanation &x_;
    bool in_discovery_ = false;
    bool current_ = false;
    size_t current_index_ = 0;     // the place that the events are about, when current_
    // Use the pointer at once: it no longer holds after the next NewPlace.
    PlaceVisit *Current() { return current_ ? &x_.places[current_index_] : nullptr; }
    bool package_seen_ = false;
    std::string attribute_;
};

} // namespace

// The caller must have set object, scope, kind and containers_only in the explanation, since the
// reader and Finish depend on them. The vectors filled by the reader are added to, not cleared, so
// pass a fresh Explanation for each lookup.
void ExplainEvents(const std::vector<LibraryEvent> &events, const std::vector<std::string> &lines,
                   Explanation &explanation)
{
    explanation.trace = lines;
    explanation.events = events;
    EventReader reader(explanation);
    // Both key paths are set up front so that the registry key can be shown even when no cache
    // read was reported. A CACHE_READ event sets them again from its own scope.
    explanation.before.key_path = explanation.after.key_path = SearchPolicyKeysOf(explanation.scope).key_path;
    for (const LibraryEvent &event : events) reader.Event(event);
    reader.Finish();
}

// --------------------------------------------------------- the printing

namespace {

std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

const char *ScopeWord(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "user" : "workstation";
}

// Shows the order byte by byte, lowest byte first, whatever the byte order of the machine:
// 0x00030201 gives the bytes 01 02 03 00.
std::string StoredBytes(uint32_t order)
{
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(order >> (8 * i));
    return HexBytes(bytes, 4);
}

std::string StepsText(uint32_t order)
{
    std::string text;
    for (const std::string &step : SearchOrderSteps(order)) {
        // Unused positions are left out, so an order with nothing else in it ends as "no step at
        // all".
        if (step == "none") continue;
        if (!text.empty()) text += ", ";
        text += step == "object" ? "the object itself" : step == "groups" ? "its groups" : "its containers";
    }
    return text.empty() ? "no step at all" : text;
}

std::string CeilingText(const std::string &ceiling)
{
    // Must treat "[Root]" as Finish does, or the text would name a ceiling at which no place is
    // marked as the end of the climb. The name is still shown when it was the stored value.
    if (ceiling.empty() || SameName(ceiling, "[Root]"))
        return "none: the climb runs on to the top of the tree" +
               std::string(ceiling.empty() ? "" : " (\"[Root]\")");
    return ceiling + " (searched; no container above it is)";
}

// Why a place gave no package of the class.
std::string PackageFailure(const PlaceVisit &place, const std::string &package_class)
{
    const std::string code = " (" + ResultText(place.package_code) + ")";
    // The known codes get a reason in words; any other is reported as a failed read. The code
    // itself is appended in each case, so no detail is lost.
    switch (place.package_code) {
    case DIR_ERR_NO_SUCH_OBJECT: return "not in the directory" + code;
    case DIR_ERR_NO_SUCH_ATTRIBUTE: return "refers to no package: it has no \"DM:Policy\"" + code;
    case QM_ERROR_FILE_NOT_FOUND: return "refers to no package of the class " + Quoted(package_class) + code;
    case QM_ERROR_INSUFFICIENT_BUFFER: return "a reference could not be read: no memory" + code;
    default: return "cannot be read" + code;
    }
}

std::string PolicyFailure(const PlaceVisit &place, const Explanation &x)
{
    const std::string code = " (" + ResultText(place.policy_code) + ")";
    // Changes only the not-found wording, since a scheduled lookup searches for actions and the
    // others for policies of a class.
    const bool scheduled = x.kind == LookupKind::Scheduled;
    switch (place.policy_code) {
    case 0:
        return "the package refers to nothing";
    case DIR_ERR_NO_SUCH_OBJECT:
        return "the package is not in the directory" + code;
    case DIR_ERR_NO_SUCH_ATTRIBUTE:
        return "the package refers to nothing: it has no \"DM:Policy\"" + code;
    case QM_ERROR_FILE_NOT_FOUND:
        if (scheduled) {
            // Separates a package that had actions, all of them passed over, from one that named
            // none. In the first case the count tells the reader where to look.
            if (place.actions_passed_over != 0)
                return "the package names no scheduled action that can be used; " +
                       std::to_string(place.actions_passed_over) +
                       " reference(s) passed over: no usable \"QM:SCHED Impersonation\" (missing, or longer than 4 bytes)" + code;
            return "the package names no scheduled action (a reference with flag bit 0 set and a "
                   "readable \"QM:SCHED Impersonation\")" + code;
        }
        return "the package names no applicable policy of the class " + Quoted(x.policy_class) +
               " (one with flag bit 0 set)" + code;
    case QM_ERROR_BUFFER_OVERFLOW:
        return "the policy's name does not fit in the room left" + code;
    case QM_ERROR_INSUFFICIENT_BUFFER:
        return "no room left in the list" + code;
    case QM_ERROR_NOT_ENOUGH_MEMORY:
        return "no memory" + code;
    default:
        return "the package cannot be read" + code;
    }
}

std::string KindText(const PlaceVisit &place)
{
    if (place.kind == "object") return "the object";
    if (place.kind == "group") return "group";
    return "container";
}

// What the place gave, in one or more lines.
std::vector<std::string> PlaceLines(const PlaceVisit &place, const Explanation &x)
{
    // The same lines serve the text output and the JSON "summary". The branches go by how far the
    // reading came: nothing read, no package, or a package with or without results.
    std::vector<std::string> lines;
    if (place.package.empty() && place.package_code == 0 && !place.policy_read && place.found.empty()) {
        lines.push_back("nothing read (" + ResultText(place.code) + ")");
    } else if (place.package.empty() && place.package_code != 0) {
        lines.push_back(PackageFailure(place, x.package_class));
    } else {
        // Reached with an empty package name only when no package code was set either, yet a
        // policy read or a found name was recorded.
        lines.push_back(place.package.empty() ? "refers to no package at all" : "package " + place.package);
        for (const std::string &found : place.found)
            lines.push_back(std::string(x.kind == LookupKind::Scheduled ? "scheduled action " : "policy ") +
                            found);
        if (place.found.empty() && place.policy_read)
            lines.push_back(PolicyFailure(place, x));
        else if (!place.found.empty() && place.actions_passed_over != 0)
            lines.push_back(std::to_string(place.actions_passed_over) + " other reference" +
                            (place.actions_passed_over == 1 ? " was" : "s were") +
                            " passed over: no usable \"QM:SCHED Impersonation\" (missing, or longer than 4 bytes)");
    }
    // At most one closing line is given, strongest reason first: an answer outranks the ceiling,
    // and the ceiling outranks the top. A container that is both ceiling and top is described as
    // the ceiling.
    if (place.ends_search) lines.push_back("the search ends here: this is the answer");
    else if (place.ceiling) lines.push_back("this is the context ceiling: the climb ends here");
    else if (place.top && place.kind == "container") lines.push_back("the top of the tree: the climb ends here");
    return lines;
}

std::string Conclusion(const Explanation &x)
{
    uint32_t names = 0, places = 0, number = 0, answer = 0;
    for (const PlaceVisit &place : x.places) {
        // Counted over all places, including those that found nothing, so that the number matches
        // the one printed beside the place. If places 1 and 2 are empty and 3 has a name, answer
        // is 3; 0 means that no place answered.
        ++number;
        if (place.found.empty()) continue;
        names += static_cast<uint32_t>(place.found.size());
        ++places;
        if (answer == 0) answer = number;
    }
    if (x.kind == LookupKind::First && x.result == 0 && answer != 0)
        return "The answer comes from place " + std::to_string(answer) + ".";
    // Lookups that collect are reported by what was gathered even when the result is a failure.
    // With 2 names from one place and 1 from another the text begins "3 names collected from 2
    // places".
    if (x.kind != LookupKind::First && names != 0)
        return std::to_string(names) + " name" + (names == 1 ? "" : "s") + " collected from " +
               std::to_string(places) + " place" + (places == 1 ? "" : "s") + ", in the order found" +
               (x.result == 0 ? "." : ", but the list did not fit (" + ResultText(x.result) + ").");
    if (x.result == 0) return "Nothing was searched.";
    std::string text = "Nothing found. The result is the code of the last step that ran";
    if (x.kind == LookupKind::All && x.result == QM_ERROR_FILE_NOT_FOUND)
        text += " (this lookup reports -603 as 2)";
    return text + ": " + ResultText(x.result) + ".";
}

} // namespace

bool ContainerAnswered(const DiscoveryStop &stop)
{
    // A reply that something does not exist is still a reply, so the not-found codes count as
    // answered. A known package also proves that the container was read, whatever code came later.
    return !stop.package.empty() || stop.code == 0 || stop.code == QM_ERROR_FILE_NOT_FOUND ||
           stop.code == DIR_ERR_NO_SUCH_OBJECT || stop.code == DIR_ERR_NO_SUCH_ATTRIBUTE;
}

// Works from the recorded events when the caller does not have the discovery's own result. The
// callers in this file pass false, because x.result belongs to the lookup as a whole. An empty
// text means that there is nothing unusual to tell.
DiscoveryOutcome OutcomeOfDiscovery(const Explanation &x, bool result_known, int32_t result)
{
    DiscoveryOutcome outcome;
    for (const DiscoveryStop &stop : x.discovery) outcome.answered = outcome.answered || ContainerAnswered(stop);
    // With no container answering, the code of the last one tried stands for the failure as a
    // whole.
    const int32_t last_code = x.discovery.empty() ? 0 : x.discovery.back().code;
    if (!x.discovery_wrote) {
        // It stopped before the registry: no context, refused arguments, or
        // a directory that answered no container read.
        if (x.discovery.empty()) {
            // Without a known result, a discovery that checked no container and wrote nothing is
            // reported as out of memory, which the text words as no directory context.
            outcome.code = result_known ? result : QM_ERROR_NOT_ENOUGH_MEMORY;
            outcome.text = outcome.code == QM_ERROR_INVALID_PARAMETER
                               ? "the library refused the arguments (" + ResultText(outcome.code) + "): nothing cached"
                               : "the discovery opened no directory context (" + ResultText(outcome.code) +
                                     "): nothing cached";
        } else {
            // A directory code, or the reader's own (8: no transfer buffer).
            outcome.code = result_known && result != 0 ? result : last_code;
            // The sign picks the wording: negative codes are taken as the directory's, the others
            // as a local failure to read.
            outcome.text = std::string(outcome.code < 0 ? "the directory did not answer"
                                                         : "no container could be read") +
                           " (" + ResultText(outcome.code) + "): nothing cached";
        }
        return outcome;
    }
    // If the result is not known, the last cache read stands in for it: a write that did not take
    // effect shows up as a nonzero after.code.
    const int32_t registry = result_known ? result : x.after.code;
    if (registry != 0) {
        outcome.code = registry;
        outcome.text = "the registry refused the write (" + ResultText(registry) + "): nothing cached";
        return outcome;
    }
    outcome.cached = true;
    // The cache was written but rests on no reply at all, so the reader must be told that the
    // defaults in it are not a finding. When some container answered, text stays empty.
    if (!x.discovery.empty() && !outcome.answered) {
        outcome.code = last_code;
        outcome.text = "no container answered (" + ResultText(last_code) + "): the defaults were cached";
    }
    return outcome;
}

void WriteDiscoveryOutcome(Json &json, const DiscoveryOutcome &outcome)
{
    Json &written = json["outcome"] = {{"cached", outcome.cached}, {"answered", outcome.answered}};
    // Both keys are still written, as null, when there is nothing to tell, so a consumer of the
    // JSON finds the same keys in every outcome.
    if (outcome.text.empty()) {
        written["code"] = nullptr;
        written["text"] = nullptr;
    } else {
        WriteCode(written, "code", outcome.code);
        written["text"] = outcome.text;
    }
}

void WriteDiscoveryStops(Json &json, const std::vector<DiscoveryStop> &stops)
{
    Json &written = json["discovery"] = Json::array();
    for (const DiscoveryStop &stop : stops) {
        // A missing package or search policy is written as an empty Json value rather than as "",
        // which keeps "none" apart from a name.
        Json entry = {{"container", stop.container},
                      {"package", stop.package.empty() ? Json() : Json(stop.package)},
                      {"search_policy", stop.search_policy.empty() ? Json() : Json(stop.search_policy)}};
        WriteCode(entry, "code", stop.code);
        entry["answered"] = ContainerAnswered(stop);
        written.push_back(std::move(entry));
    }
}

void PrintExplanation(const Explanation &x)
{
    Print("\nHow the library searched:\n");
    if (!x.directory.empty()) {
        Print("\nDirectory: %s\n", x.directory.c_str());
        if (!x.object_warning.empty()) Print("  warning: %s\n", x.object_warning.c_str());
    }
    // All four conditions are needed: the same out-of-memory code can also come from a lookup that
    // got as far as a discovery or a place, and then the full report below is still worth
    // printing.
    if (x.no_context && x.result == QM_ERROR_NOT_ENOUGH_MEMORY && !x.discovered && x.places.empty()) {
        Print("\nThe library opened no directory context (%s): nothing was searched.\n",
                    ResultText(x.result).c_str());
        return;
    }
    Print("\nSearch policy of the %s scope:\n", ScopeWord(x.scope));
    Print("  registry key HKEY_LOCAL_MACHINE\\%s\n", x.after.key_path.c_str());
    if (!x.discovered) {
        Print("  read from the cache.\n");
    } else {
        // The lookup's result says nothing certain about the discovery, so it is passed as unknown
        // and the outcome is taken from the events.
        const DiscoveryOutcome outcome = OutcomeOfDiscovery(x, false, 0);
        if (x.discovery_wrote)
            Print("  not in the cache (%s), so the library looked for it in the\n"
                        "  directory (QMCacheSearchPolicy) and cached what it found.\n",
                        ResultText(x.before.code).c_str());
        else
            Print("  not in the cache (%s), so the library looked for it in the\n"
                        "  directory (QMCacheSearchPolicy).\n",
                        ResultText(x.before.code).c_str());
        if (x.discovery.empty()) {
            if (x.discovery_wrote)
                Print("  The object has no container above it to look in: the defaults apply.\n");
        } else {
            Print("  Containers checked for a search policy, nearest first:\n");
            for (const DiscoveryStop &stop : x.discovery) {
                Print("    %s\n", stop.container.c_str());
                // The order of these cases matters. Unreadable containers go first, then the two
                // kinds of code 0 that decide the search, a policy found or a package that refers
                // to nothing, and last the containers that send the search further up.
                if (!ContainerAnswered(stop))
                    Print("      cannot be read (%s)\n", ResultText(stop.code).c_str());
                else if (stop.code == 0 && !stop.search_policy.empty())
                    Print("      its \"Container Package\" %s\n"
                                "      leads to the search policy %s: this one decides\n",
                                stop.package.c_str(), stop.search_policy.c_str());
                else if (stop.code == 0)
                    Print("      its \"Container Package\" %s refers to nothing: the defaults apply\n",
                                stop.package.c_str());
                else if (!stop.package.empty())
                    Print("      its \"Container Package\" %s\n"
                                "      leads to no \"Search Policy\" (%s): the search goes on above\n",
                                stop.package.c_str(), ResultText(stop.code).c_str());
                else
                    Print("      no \"Container Package\" (%s)\n", ResultText(stop.code).c_str());
            }
            // Any code 0 has already been described as deciding the matter, so the line about
            // defaults appears only if there was none. When nobody answered it is left out too,
            // because the outcome text below says it instead.
            bool found = false;
            for (const DiscoveryStop &stop : x.discovery) found = found || stop.code == 0;
            if (!found && outcome.answered) Print("  None holds a search policy: the defaults apply.\n");
        }
        for (const SearchPolicyAttribute &attribute : x.search_policy_attributes)
            if (attribute.code != 0)
                Print("  %s could not be read (%s): its default applies\n",
                            Quoted(attribute.name).c_str(), ResultText(attribute.code).c_str());
        if (!x.discovery_wrote) {
            std::string text = outcome.text;
            // Makes the outcome the start of a sentence. The arithmetic holds because the texts of
            // OutcomeOfDiscovery begin with a lowercase ASCII letter: 't' (116) - 'a' (97) + 'A'
            // (65) is 84, 'T'.
            if (!text.empty()) text[0] = static_cast<char>(text[0] - 'a' + 'A');
            Print("  %s; the search\n"
                        "  ran with the default order and no ceiling, and the next lookup\n"
                        "  will look again.\n",
                        text.c_str());
        } else if (outcome.cached && !outcome.text.empty()) {
            std::string text = outcome.text;
            // No test for empty text is needed here, as the branch has already checked it.
            text[0] = static_cast<char>(text[0] - 'a' + 'A');
            Print("  %s.\n", text.c_str());
        } else if (x.after.code != 0)
            Print("  It could not be cached (the registry answered %s): this lookup\n"
                  "  searched with what was found, and the next lookup will look again.\n",
                  ResultText(x.after.code).c_str());
    }
    // Goes through SearchedOrder so that the line shows what this lookup used, even when the cache
    // holds nothing readable.
    Print("  Search order: %s (steps %s)\n", StepsText(SearchedOrder(x)).c_str(),
          StoredBytes(SearchedOrder(x)).c_str());
    Print("  Context ceiling: %s\n", CeilingText(SearchedCeiling(x)).c_str());
    if (x.after.ceiling_unusable)
        Print("  (the stored ceiling cannot be used, so the cached order lost its container steps)\n");
    for (const std::string &reason : x.passed_over) Print("  %s\n", reason.c_str());

    Print("\nPlaces searched, in order:\n");
    if (x.steps.empty()) Print("  none\n");
    // Declared outside the step loop, so places are numbered through all steps and "The answer
    // comes from place 3" can be found in the list.
    uint32_t number = 0;
    for (size_t s = 0; s < x.steps.size(); ++s) {
        const StepRun &step = x.steps[s];
        const char *heading = step.step == "object"   ? "the object itself"
                              : step.step == "groups" ? "its groups"
                                                      : "its containers, climbing";
        Print("  Step %zu, %s:\n", s + 1, heading);
        if (!step.note.empty()) Print("    %s\n", step.note.c_str());
        for (const PlaceVisit &place : x.places) {
            // s counts from 0 and step_number from 1, hence the + 1.
            if (place.step_number != s + 1) continue;
            Print("    %u. %s %s\n", ++number, KindText(place).c_str(), place.name.c_str());
            for (const std::string &line : PlaceLines(place, x)) Print("       %s\n", line.c_str());
        }
    }
    Print("\n%s\n", Conclusion(x).c_str());
}

namespace {

std::string OrderValue(uint32_t order)
{
    // Ten characters and the terminator are needed, so 16 is enough; an order of 0x201 gives
    // "0x00000201".
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", order);
    return text;
}

void WriteCache(Json &json, const char *name, const CachedSearchPolicy &cache)
{
    // The read code is written next to the values, and "cached" is derived from it, so a reader
    // can tell real cache contents from fields left by a failed read.
    Json &written = json[name] = Json::object();
    WriteCode(written, "read", cache.code);
    written["cached"] = cache.code == 0;
    written["order_value"] = OrderValue(cache.order);
    written["order"] = SearchOrderSteps(cache.order);
    written["ceiling"] = cache.ceiling;
    written["ceiling_unusable"] = cache.ceiling_unusable;
}

} // namespace

// Gives the same account as PrintExplanation, built from the same helpers, so a change to the
// wording or the rules in those helpers reaches both outputs.
void WriteExplanation(Json &json, const Explanation &x)
{
    // The references taken below are each finished with before their parent gets another key. Keep
    // to that order when adding fields, so that nothing depends on whether a new key moves the
    // existing values.
    Json &explain = json["explain"] = Json::object();
    Json &search_policy = explain["search_policy"] = {
        {"scope", ScopeWord(x.scope)},
        {"registry_key", "HKEY_LOCAL_MACHINE\\" + x.after.key_path},
        {"source", x.discovered ? "discovered" : "cache"},
        {"order", SearchOrderSteps(SearchedOrder(x))},
        {"ceiling", SearchedCeiling(x)}};
    WriteCache(search_policy, "cache_before", x.before);
    WriteCache(search_policy, "cache_after", x.after);
    if (x.discovered) {
        WriteDiscoveryStops(search_policy, x.discovery);
        WriteDiscoveryOutcome(search_policy, OutcomeOfDiscovery(x, false, 0));
        Json &attributes = search_policy["search_policy_attributes"] = Json::array();
        for (const SearchPolicyAttribute &attribute : x.search_policy_attributes) {
            Json entry = {{"attribute", attribute.name}};
            WriteCode(entry, "code", attribute.code);
            attributes.push_back(std::move(entry));
        }
        // The discovery's own values are meaningful only once it got as far as writing them. Next
        // to cache_after they show whether the cache holds what was found.
        if (x.discovery_wrote) {
            search_policy["discovered_order_value"] = OrderValue(x.discovered_order);
            search_policy["discovered_ceiling"] = x.discovered_ceiling;
        }
    }

    explain["leaf"] = x.leaf;
    explain["containers_only"] = x.containers_only;
    explain["passed_over"] = x.passed_over;

    Json &steps = explain["steps"] = Json::array();
    for (const StepRun &step : x.steps) {
        Json entry = {{"step", step.step}};
        // Left out when the step reported no failure, so a missing "code" does not mean that the
        // step found something.
        if (step.has_code) WriteCode(entry, "code", step.code);
        if (!step.note.empty()) entry["note"] = step.note;
        steps.push_back(std::move(entry));
    }

    Json &places = explain["places"] = Json::array();
    uint32_t number = 0;
    for (const PlaceVisit &place : x.places) {
        // Starts at 1 and counts all places, as Conclusion does, so the number in the conclusion
        // is the "index" of the entry.
        Json entry = {{"index", ++number},
                      {"step_number", place.step_number},
                      {"step", place.step},
                      {"kind", place.kind},
                      {"name", place.name},
                      {"package", place.package.empty() ? Json() : Json(place.package)}};
        WriteCode(entry, "package_code", place.package_code);
        // Written only if the package was opened for its policies or actions; without that read
        // the code would look like a result. The key name follows the lookup kind.
        if (place.policy_read)
            WriteCode(entry, x.kind == LookupKind::Scheduled ? "actions_code" : "policy_code", place.policy_code);
        entry["found"] = place.found;
        if (x.kind == LookupKind::Scheduled) entry["actions_passed_over"] = place.actions_passed_over;
        WriteCode(entry, "code", place.code);
        entry["ceiling"] = place.ceiling;
        entry["top"] = place.top;
        entry["ends_search"] = place.ends_search;
        entry["summary"] = PlaceLines(place, x);
        places.push_back(std::move(entry));
    }

    explain["conclusion"] = Conclusion(x);
    explain["trace"] = x.trace;
}

} // namespace qmtool
