// The fleet's lookups: the groups of objects, each discovering its search
// policy once per scope into a registry store of its own and then looking
// every object of the group up as `report` does. On Linux the groups go to
// worker processes (forked after the directory is loaded, so that each
// reads the same directory without loading it again), which take the next
// group from a counter they share, keep the results in a file of the
// private folder and count the objects done for the progress line.
#include "fleet.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#if !defined(_WIN32)
#include <csignal>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cache_registry.h"
#include "explain.h"
#include "report.h"
#include "whatif.h"

namespace qmtool {

namespace {

// ------------------------------------------------------ one group's work

// Writes the results as numbers and texts, or reads them back: one list of
// each record's fields (the ...Fields templates below) serves both ways.
// The texts of the table as the worker received it are numbers already;
// new ones go ahead of the records.
class Packer {
public:
    void Number(uint32_t value)
    {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    }
    void Text(const std::string &text)
    {
        Number(static_cast<uint32_t>(text.size()));
        bytes_.append(text);
    }
    void Field(uint32_t &value) { Number(value); }
    void Field(int32_t &value) { Number(static_cast<uint32_t>(value)); }
    void Field(bool &value) { Number(value ? 1 : 0); }
    void Id(TextId &id) { Number(id); }
    template <class Item, class Each> void List(std::vector<Item> &items, Each each)
    {
        Number(static_cast<uint32_t>(items.size()));
        for (Item &item : items) each(item);
    }
    std::string bytes_;
};

class Unpacker {
public:
    Unpacker(const std::string &bytes, const std::vector<TextId> *map) : bytes_(bytes), map_(map) {}
    uint32_t Number()
    {
        if (at_ + 4 > bytes_.size()) throw ToolError("a worker's results are cut short");
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
        at_ += 4;
        return value;
    }
    std::string Text()
    {
        const uint32_t size = Number();
        if (at_ + size > bytes_.size()) throw ToolError("a worker's results are cut short");
        std::string text = bytes_.substr(at_, size);
        at_ += size;
        return text;
    }
    void Field(uint32_t &value) { value = Number(); }
    void Field(int32_t &value) { value = static_cast<int32_t>(Number()); }
    void Field(bool &value) { value = Number() != 0; }
    void Id(TextId &id)
    {
        const uint32_t number = Number();
        if (number >= map_->size()) throw ToolError("a worker's results name a text it did not give");
        id = (*map_)[number];
    }
    template <class Item, class Each> void List(std::vector<Item> &items, Each each)
    {
        const uint32_t count = Number();
        if (count > (bytes_.size() - at_) / 4) throw ToolError("a worker's results are cut short");
        items.resize(count);
        for (Item &item : items) each(item);
    }

private:
    const std::string &bytes_;
    const std::vector<TextId> *map_;
    size_t at_ = 0;
};

template <class Archive> void FoundFields(Archive &archive, FleetFound &found)
{
    archive.Id(found.name);
    archive.Id(found.kind);
    archive.Id(found.place);
    archive.Id(found.package);
}

template <class Archive> void SubjectFields(Archive &archive, FleetSubject &facts)
{
    archive.Field(facts.context_code);
    archive.Field(facts.read_code);
    archive.Field(facts.order);
    archive.Id(facts.ceiling);
    auto found = [&](FleetFound &entry) { FoundFields(archive, entry); };
    archive.List(facts.classes, [&](FleetClass &entry) {
        archive.Id(entry.policy_class);
        archive.Field(entry.has_first);
        FoundFields(archive, entry.first);
        archive.Field(entry.first_code);
        archive.List(entry.all, found);
        archive.Field(entry.all_code);
    });
    archive.List(facts.actions, found);
    archive.Field(facts.actions_code);
    archive.List(facts.places, [&](FleetPlace &place) {
        archive.Id(place.kind);
        archive.Id(place.name);
        archive.Id(place.package);
        archive.Field(place.code);
    });
    archive.List(facts.failures, [&](TextId &failure) { archive.Id(failure); });
}

template <class Archive> void DiscoveryFields(Archive &archive, FleetDiscovery &discovery)
{
    archive.Field(discovery.result);
    archive.Id(discovery.holder);
    archive.Id(discovery.search_policy);
    archive.Id(discovery.problem);
    archive.List(discovery.containers, [&](TextId &container) { archive.Id(container); });
}

// Each record begins with its kind, its object or group and its scope.
constexpr uint32_t kDiscoveryRecord = 1;
constexpr uint32_t kSubjectRecord = 2;

void PackSubject(Packer &out, uint32_t object, uint32_t scope, FleetSubject &facts)
{
    out.Number(kSubjectRecord);
    out.Number(object);
    out.Number(scope);
    SubjectFields(out, facts);
}

void PackDiscovery(Packer &out, uint32_t group, uint32_t scope, FleetDiscovery &discovery)
{
    out.Number(kDiscoveryRecord);
    out.Number(group);
    out.Number(scope);
    DiscoveryFields(out, discovery);
}

FleetFound FoundOf(const FoundName &found, TextTable &texts)
{
    return {texts.Id(found.name), texts.Id(found.origin.kind), texts.Id(found.origin.place),
            texts.Id(found.origin.package)};
}

FleetSubject SubjectOf(const SubjectReport &subject, TextTable &texts)
{
    FleetSubject facts;
    facts.evaluated = true;
    facts.context_code = subject.check.context_code;
    facts.read_code = subject.check.read_code;
    facts.order = subject.scheduled.after.order;
    facts.ceiling = texts.Id(subject.scheduled.after.ceiling);
    for (const ClassLookups &lookups : subject.classes) {
        FleetClass entry;
        entry.policy_class = texts.Id(lookups.policy_class);
        FoundName first;
        entry.has_first = FirstFound(lookups.first, first);
        if (entry.has_first) entry.first = FoundOf(first, texts);
        entry.first_code = lookups.first.result;
        for (const FoundName &found : FoundNames(lookups.all)) entry.all.push_back(FoundOf(found, texts));
        entry.all_code = lookups.all.result;
        facts.classes.push_back(std::move(entry));
    }
    for (const FoundName &found : FoundNames(subject.scheduled)) facts.actions.push_back(FoundOf(found, texts));
    facts.actions_code = subject.scheduled.result;
    for (const PlaceVisit &place : subject.scheduled.places)
        facts.places.push_back({texts.Id(place.kind), texts.Id(place.name), texts.Id(place.package), place.code});
    for (const PlaceFailure &failure : FailuresOf(subject))
        facts.failures.push_back(
            texts.Id(failure.kind + " " + failure.place + ": " + failure.what + " (" + ResultText(failure.code) + ")"));
    return facts;
}


// QMCacheSearchPolicy for `object`, explained: which container holds the
// search policy, which containers it read, what went wrong.
FleetDiscovery Discover(const std::string &tree, uint32_t scope, const std::string &object, bool forward_trace,
                        TextTable &texts)
{
    const WideText wide_tree = WideFromUtf8(tree, "the tree name");
    const WideText wide_object = WideFromUtf8(object, "an object");
    Explanation explanation;
    explanation.kind = LookupKind::First;
    explanation.scope = scope;
    explanation.object = object;
    FleetDiscovery discovery;
    {
        TraceCapture capture(forward_trace);
        // The entry of the group before goes first: a discovery that cannot
        // cache leaves the lookups an empty cache, as a report's first
        // lookup finds it, never another group's search policy.
        QMDeleteSearchPolicy(scope);
        discovery.result = QMCacheSearchPolicy(wide_tree.c_str(), scope, wide_object.c_str());
        ExplainEvents(capture.Events(), capture.Lines(), explanation);
    }
    for (const DiscoveryStop &stop : explanation.discovery) {
        discovery.containers.push_back(texts.Id(stop.container));
        if (discovery.holder == 0 && stop.code == 0 && !stop.search_policy.empty()) {
            discovery.holder = texts.Id(stop.container);
            discovery.search_policy = texts.Id(stop.search_policy);
        }
    }
    discovery.problem = texts.Id(OutcomeOfDiscovery(explanation, true, discovery.result).text);
    return discovery;
}

// Both scopes of one object, as `report OBJECT --user OBJECT` asks them,
// against the cache that the discovery has just filled: no discovery runs
// again for the object itself.
void LookUp(const std::string &object, const DirectorySource &source, bool forward_trace, TextTable &texts,
            FleetSubject out[2])
{
    ReportRequest request;
    request.workstation = object;
    request.user = object;
    request.forward_trace = forward_trace;
    request.what_if = true; // the cache was prepared for these lookups
    const Report report = GatherReport(request, source);
    for (const SubjectReport &subject : report.subjects) out[ScopeIndex(subject.scope)] = SubjectOf(subject, texts);
}

// The work of one group: its discoveries, then its objects.
struct GroupWork {
    const FleetObjects *objects;
    const DirectorySource *source;
    const FleetSettings *settings;
    TextTable *texts;
    Packer *out;
    uint32_t *discoveries = nullptr;
    uint32_t *subjects = nullptr;
};

void RunGroup(const GroupWork &work, uint32_t group_index, std::atomic<uint64_t> *done)
{
    const FleetGroup &group = work.objects->groups[group_index];
    bool first = true;
    for (uint32_t object : group.objects) {
        const std::string &name = work.objects->names[object];
        if (first || work.settings->one_at_a_time) {
            for (uint32_t scope : kFleetScopes) {
                FleetDiscovery discovery =
                    Discover(work.source->tree, scope, name, work.settings->forward_trace, *work.texts);
                if (first) {
                    PackDiscovery(*work.out, group_index, scope, discovery);
                    ++*work.discoveries;
                }
            }
        }
        first = false;
        FleetSubject facts[2];
        LookUp(name, *work.source, work.settings->forward_trace, *work.texts, facts);
        for (uint32_t scope : kFleetScopes) {
            PackSubject(*work.out, object, scope, facts[ScopeIndex(scope)]);
            ++*work.subjects;
        }
        if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
    }
}

// A worker's results: the texts it added to the table, then its records.
std::string ResultsOf(const TextTable &texts, size_t base, uint32_t discoveries, uint32_t subjects,
                      const Packer &records)
{
    Packer head;
    head.Number(static_cast<uint32_t>(base));
    head.Number(static_cast<uint32_t>(texts.Size() - base));
    for (size_t id = base; id < texts.Size(); ++id) head.Text(texts.Text(static_cast<TextId>(id)));
    head.Number(discoveries);
    head.Number(subjects);
    return head.bytes_ + records.bytes_;
}

void TakeResults(const std::string &bytes, const FleetObjects &objects, TextTable &texts, FleetSide &side)
{
    std::vector<TextId> map;
    Unpacker head(bytes, &map);
    const uint32_t base = head.Number();
    if (base > texts.Size()) throw ToolError("a worker's results do not fit the run's texts");
    map.resize(base);
    for (uint32_t id = 0; id < base; ++id) map[id] = id;
    for (uint32_t count = head.Number(); count > 0; --count) map.push_back(texts.Id(head.Text()));
    const uint32_t records = head.Number() + head.Number();
    for (uint32_t i = 0; i < records; ++i) {
        const uint32_t kind = head.Number(), index = head.Number(), scope = head.Number();
        if (kind == kDiscoveryRecord && index < objects.groups.size()) {
            DiscoveryFields(head, side.discoveries[index * 2 + ScopeIndex(scope)]);
        } else if (kind == kSubjectRecord && index < objects.names.size()) {
            FleetSubject &facts = side.subjects[index * 2 + ScopeIndex(scope)];
            SubjectFields(head, facts);
            facts.evaluated = true;
        } else {
            throw ToolError("a worker's results name an unknown group or object");
        }
    }
}

// The groups, largest first, so that the last ones to start are short.
std::vector<uint32_t> GroupOrder(const FleetObjects &objects)
{
    std::vector<uint32_t> order(objects.groups.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t left, uint32_t right) {
        return objects.groups[left].objects.size() > objects.groups[right].objects.size();
    });
    return order;
}

// --------------------------------------------------------------- progress

class Progress {
public:
    Progress(bool shown, const std::string &label, size_t total)
        : shown_(shown), label_(label), total_(total), start_(std::chrono::steady_clock::now())
    {
    }
    void Show(uint64_t done)
    {
        if (!shown_) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[200];
        if (rate > 0 && done < total_)
            std::snprintf(line, sizeof line, "\r%s: %llu of %zu objects, %.0f/s, %.0f s left\033[K", label_.c_str(),
                          static_cast<unsigned long long>(done), total_, rate,
                          static_cast<double>(total_ - done) / rate);
        else
            std::snprintf(line, sizeof line, "\r%s: %llu of %zu objects\033[K", label_.c_str(),
                          static_cast<unsigned long long>(done), total_);
        std::fputs(line, stderr);
        std::fflush(stderr);
        drawn_ = true;
    }
    ~Progress()
    {
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }

private:
    bool shown_;
    std::string label_;
    size_t total_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
};

// ------------------------------------------------- folder and signals

std::string *g_private_folder = nullptr;

void RemovePrivateFolder()
{
    if (g_private_folder == nullptr || g_private_folder->empty()) return;
    std::error_code error;
    std::filesystem::remove_all(*g_private_folder, error);
    if (error)
        std::fprintf(stderr, "qmutil: cannot remove the private folder %s: %s\n", g_private_folder->c_str(),
                     error.message().c_str());
}

#if !defined(_WIN32)

sigset_t g_held_signals;
sigset_t g_mask_before;
std::vector<pid_t> *g_workers = nullptr;

void StopWorkers()
{
    if (g_workers == nullptr) return;
    for (pid_t worker : *g_workers) kill(worker, SIGKILL);
    for (pid_t worker : *g_workers) {
        int status = 0;
        while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
        }
    }
    g_workers->clear();
}

// A held-back signal came: stop the workers, remove what the run made, end
// as that signal ends a program.
[[noreturn]] void EndBySignal(int signal_number)
{
    StopWorkers();
    std::fputs("\n", stderr);
    RemovePrivateFolder();
    std::fflush(nullptr);
    std::signal(signal_number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &g_mask_before, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// Waits up to `milliseconds` for a held-back signal; ends the tool by it.
void TakeSignal(long milliseconds)
{
    if (g_private_folder == nullptr) return;
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    const int signal_number = sigtimedwait(&g_held_signals, nullptr, &wait);
    if (signal_number > 0) EndBySignal(signal_number);
}

#endif

} // namespace

FleetPrivateFolder::FleetPrivateFolder()
{
#if !defined(_WIN32)
    sigemptyset(&g_held_signals);
    // SIGPIPE too: a reader that goes away early (qmutil plan ... | head)
    // ends the tool only once the folder is gone.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&g_held_signals, signal_number);
    sigprocmask(SIG_BLOCK, &g_held_signals, &g_mask_before);
    const char *temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary == '/' ? temporary : "/tmp") + "/qmutil-fleet-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()) == nullptr) {
        sigprocmask(SIG_SETMASK, &g_mask_before, nullptr);
        throw ToolError("cannot make a private folder (" + pattern + ")");
    }
    path_ = name.data();
#else
    char base[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH) throw ToolError("cannot find the folder for temporary files");
    path_ = std::string(base) + "qmutil-fleet-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount());
    if (!CreateDirectoryA(path_.c_str(), nullptr)) throw ToolError("cannot make a private folder (" + path_ + ")");
#endif
    g_private_folder = &path_;
}

FleetPrivateFolder::~FleetPrivateFolder()
{
    RemovePrivateFolder();
    g_private_folder = nullptr;
#if !defined(_WIN32)
    // A signal held back meanwhile is taken now, with nothing left behind.
    sigprocmask(SIG_SETMASK, &g_mask_before, nullptr);
#endif
}

void FleetCheckpoint()
{
#if !defined(_WIN32)
    TakeSignal(0);
#endif
}

namespace {

#if defined(_WIN32)

// The search-policy cache of this process on a private volatile key of
// its own (HKEY_LOCAL_MACHINE mapped onto it, as the what-if copy does), so
// that the discoveries never write the machine's cache; the key cannot
// outlive the session.
class PrivateCache {
public:
    explicit PrivateCache(const std::string &)
    {
        name_ = "Software\\Orvane QMUTIL fleet " + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount());
        DWORD disposition = 0;
        LONG code = RegCreateKeyExA(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &root_, &disposition);
        if (code != ERROR_SUCCESS) throw ToolError("cannot make a private registry key: " + ResultText(code));
        if (disposition != REG_CREATED_NEW_KEY) {
            RegCloseKey(root_);
            throw ToolError("the private registry key HKEY_CURRENT_USER\\" + name_ + " exists already");
        }
        for (uint32_t scope : kFleetScopes) {
            HKEY made;
            code = RegCreateKeyExA(root_, SearchPolicyKeysOf(scope).key_path, 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &made, nullptr);
            if (code == ERROR_SUCCESS) RegCloseKey(made);
        }
        code = RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_);
        if (code != ERROR_SUCCESS) {
            Remove();
            throw ToolError("HKEY_LOCAL_MACHINE cannot be mapped onto a private key (" + ResultText(code) + ")");
        }
    }
    ~PrivateCache()
    {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        Remove();
    }
    PrivateCache(const PrivateCache &) = delete;
    PrivateCache &operator=(const PrivateCache &) = delete;

private:
    // Every key below the private one, deepest first, then the key itself.
    void Remove()
    {
        for (uint32_t scope : kFleetScopes)
            for (std::string path = SearchPolicyKeysOf(scope).key_path; !path.empty();
                 path = path.find('\\') == std::string::npos ? std::string() : path.substr(0, path.rfind('\\')))
                RegDeleteKeyA(root_, path.c_str());
        RegCloseKey(root_);
        RegDeleteKeyA(HKEY_CURRENT_USER, name_.c_str());
    }
    std::string name_;
    HKEY root_ = nullptr;
};

#else

// A private registry store in the run's private folder.
class PrivateCache {
public:
    explicit PrivateCache(const std::string &folder)
    {
        const char *before = std::getenv("TMPDIR");
        had_ = before != nullptr;
        if (had_) before_ = before;
        setenv("TMPDIR", folder.c_str(), 1);
        store_ = std::make_unique<PrivateRegistryStore>("fleet", nullptr, nullptr);
    }
    ~PrivateCache()
    {
        store_.reset();
        if (had_) setenv("TMPDIR", before_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    PrivateCache(const PrivateCache &) = delete;
    PrivateCache &operator=(const PrivateCache &) = delete;

private:
    bool had_ = false;
    std::string before_;
    std::unique_ptr<PrivateRegistryStore> store_;
};

#endif

// The groups one after another in the tool's own process.
FleetSide InProcess(const FleetObjects &objects, const DirectorySource &source, const FleetSettings &settings,
                    TextTable &texts, FleetSide side)
{
    Packer records;
    uint32_t discoveries = 0, subjects = 0;
    Progress progress(settings.progress, settings.label, objects.names.size());
    std::atomic<uint64_t> done{0};
    {
        const PrivateCache cache(settings.private_folder);
        const GroupWork work{&objects, &source, &settings, &texts, &records, &discoveries, &subjects};
        auto last = std::chrono::steady_clock::now();
        for (uint32_t group : GroupOrder(objects)) {
            RunGroup(work, group, &done);
            FleetCheckpoint();
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(250)) {
                progress.Show(done.load());
                last = std::chrono::steady_clock::now();
            }
        }
    }
    // The texts the run added are in the table already: read back as a
    // worker's would be.
    TakeResults(ResultsOf(texts, texts.Size(), discoveries, subjects, records), objects, texts, side);
    return side;
}

} // namespace

#if !defined(_WIN32)

namespace {

// The counters the workers share with the tool: the next group to take
// and the objects done.
struct SharedCounters {
    std::atomic<uint64_t> next_group;
    std::atomic<uint64_t> objects_done;
};

class SharedMemory {
public:
    SharedMemory()
    {
        void *memory = mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw ToolError("cannot share the workers' counters");
        counters_ = new (memory) SharedCounters();
        counters_->next_group.store(0);
        counters_->objects_done.store(0);
    }
    ~SharedMemory() { munmap(counters_, sizeof(SharedCounters)); }
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;
    SharedCounters *operator->() const { return counters_; }

private:
    SharedCounters *counters_ = nullptr;
};

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) throw ToolError("cannot write " + path);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// A worker process: its own registry store in the private folder, groups
// taken from the shared counter until none is left, its results in
// worker-N.results.
int RunWorker(unsigned number, const FleetObjects &objects, const std::vector<uint32_t> &order,
              const DirectorySource &source, const FleetSettings &settings, TextTable &texts, SharedCounters *counters)
{
    const std::string results = settings.private_folder + "/worker-" + std::to_string(number) + ".results";
    try {
        setenv("TMPDIR", settings.private_folder.c_str(), 1);
        const size_t base = texts.Size();
        Packer records;
        uint32_t discoveries = 0, subjects = 0;
        {
            const PrivateRegistryStore store("fleet-worker", nullptr, nullptr);
            const GroupWork work{&objects, &source, &settings, &texts, &records, &discoveries, &subjects};
            for (uint64_t next = counters->next_group.fetch_add(1); next < order.size();
                 next = counters->next_group.fetch_add(1))
                RunGroup(work, order[next], &counters->objects_done);
        }
        WriteFile(results, ResultsOf(texts, base, discoveries, subjects, records));
        return 0;
    } catch (const std::exception &error) {
        WriteFile(results + ".error", error.what());
        return 1;
    }
}

// The groups in worker processes.
FleetSide InWorkers(const FleetObjects &objects, const DirectorySource &source, const FleetSettings &settings,
                    TextTable &texts, FleetSide side)
{

    // Names known before the fork: the workers' results name them by number,
    // so that merging does not look each up again.
    for (const std::string &name : objects.names) texts.Id(name);
    for (const FleetGroup &group : objects.groups) texts.Id(group.container);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned jobs = settings.jobs != 0 ? settings.jobs : static_cast<unsigned>(processors > 0 ? processors : 1);
    if (jobs > objects.groups.size()) jobs = static_cast<unsigned>(objects.groups.size());
    const std::vector<uint32_t> order = GroupOrder(objects);
    SharedMemory counters;
    std::vector<pid_t> workers;
    g_workers = &workers;
    struct Forget {
        ~Forget()
        {
            StopWorkers();
            g_workers = nullptr;
        }
    } forget;

    std::fflush(nullptr);
    const pid_t parent = getpid();
    for (unsigned number = 0; number < jobs; ++number) {
        const pid_t worker = fork();
        if (worker < 0) throw ToolError("cannot start a worker process");
        if (worker == 0) {
            // The worker ends with the tool, and a signal ends it at once.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            sigprocmask(SIG_SETMASK, &g_mask_before, nullptr);
            const int status = RunWorker(number, objects, order, source, settings, texts, counters.operator->());
            std::fflush(nullptr);
            _exit(status);
        }
        workers.push_back(worker);
    }

    Progress progress(settings.progress, settings.label, objects.names.size());
    std::string failure;
    size_t running = workers.size();
    std::vector<bool> ended(workers.size(), false);
    while (running > 0) {
        TakeSignal(200);
        for (size_t i = 0; i < workers.size(); ++i) {
            if (ended[i]) continue;
            int status = 0;
            if (waitpid(workers[i], &status, WNOHANG) != workers[i]) continue;
            ended[i] = true;
            --running;
            const std::string results = settings.private_folder + "/worker-" + std::to_string(i) + ".results";
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                const std::string error = ReadFile(results + ".error");
                if (failure.empty())
                    failure = "a worker process failed" + (error.empty() ? std::string() : ": " + error);
            }
        }
        progress.Show(counters->objects_done.load());
    }
    workers.clear();
    if (!failure.empty()) throw ToolError(failure);
    for (unsigned number = 0; number < jobs; ++number) {
        const std::string results = settings.private_folder + "/worker-" + std::to_string(number) + ".results";
        TakeResults(ReadFile(results), objects, texts, side);
        std::remove(results.c_str());
    }
    for (size_t object = 0; object < objects.names.size(); ++object)
        if (!side.subjects[object * 2].evaluated || !side.subjects[object * 2 + 1].evaluated)
            throw ToolError("the workers left " + objects.names[object] + " out");
    return side;
}

} // namespace

#endif

FleetSide EvaluateSide(const FleetObjects &objects, const DirectorySource &source, const FleetSettings &settings,
                       TextTable &texts)
{
    FleetSide side;
    side.source = source;
    side.subjects.resize(objects.names.size() * 2);
    side.discoveries.resize(objects.groups.size() * 2);
    if (objects.names.empty()) return side;
#if defined(_WIN32)
    // One process: the Windows build has no fork.
    return InProcess(objects, source, settings, texts, std::move(side));
#else
    if (settings.one_at_a_time || settings.jobs == 1)
        return InProcess(objects, source, settings, texts, std::move(side));
    return InWorkers(objects, source, settings, texts, std::move(side));
#endif
}

} // namespace qmtool
