// What the benchmark programs share: directories generated in memory (as
// JSON) with the same neighbourhood around the measured objects whatever
// their size, a registry store of the program's own, a reporter that keeps
// each run's figures for the summary, and the summary's markdown table.
#ifndef QM_BENCH_SUPPORT_H
#define QM_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dirsim.h"
#include "qmutil.h"
#include "qmwin32.h"

namespace qmbench {

using Wide = std::u16string;
inline Wide W(const std::string &text) { return Wide(text.begin(), text.end()); }

// The objects whose lookups are measured, the same in every directory.
inline const std::string kWorkstation = "CN=WS7.OU=S0.OU=R0.O=Corp";
inline const char16_t kTree[] = u"CORP";
inline const char16_t kPackageClass[] = u"Workstation Package";
inline const char16_t kPolicyClass[] = u"Workstation Policy";

// A directory of about `objects` objects: O=Corp, regions and sites below
// it, workstations in the sites (each in three groups), groups, packages,
// policies and scheduled actions. Every tenth site, every fifth group and
// every region refers to a package; O=Corp holds the search policy
// (groups, the object, then the containers; no ceiling). CN=WS7.OU=S0.OU=R0
// finds nothing at itself and its first group, a policy at its second group
// and at each container above it.
// The tree is CORP unless another is named, so that several directories
// can be loaded side by side.
inline std::string GeneratedDirectory(size_t objects, const std::string &tree = "CORP")
{
    const size_t packages = objects / 200 + 4;
    const size_t groups = objects / 100 + 4;
    const size_t regions = objects / 5000 + 2;
    const size_t sites_per_region = 10;
    const size_t fixed = 8 + 3 * packages + groups + regions * (1 + sites_per_region);
    const size_t workstations = objects > fixed ? objects - fixed : 8;
    std::string json;
    json.reserve(objects * 160);
    json += "{\"tree\":\"" + tree + "\",\"objects\":[\n";
    auto reference = [](const std::string &target, const char *cls, int flags = 1) {
        return "{\"flags\":" + std::to_string(flags) + ",\"target\":\"" + target + "\",\"class\":\"" + cls + "\"}";
    };
    auto package_name = [](size_t p) { return "CN=Pkg" + std::to_string(p) + ".OU=Packages.O=Corp"; };
    json += "{\"name\":\"O=Corp\",\"partition\":true,\"attributes\":{\"DM:Policy\":[" +
            reference(package_name(0), "Workstation Package") + "," +
            reference("CN=SPPkg.O=Corp", "Container Package") + "]}},\n";
    json += "{\"name\":\"CN=SPPkg.O=Corp\",\"attributes\":{\"DM:Policy\":[" +
            reference("CN=SP.O=Corp", "Search Policy") + "]}},\n";
    json += "{\"name\":\"CN=SP.O=Corp\",\"attributes\":{\"DM:Search Order\":[\"102\"],\"DM:Search Type\":0}},\n";
    json += "{\"name\":\"OU=Packages.O=Corp\",\"attributes\":{}},\n{\"name\":\"OU=Groups.O=Corp\",\"attributes\":{}},\n";
    for (size_t p = 0; p < packages; ++p) {
        const std::string n = std::to_string(p);
        json += "{\"name\":\"" + package_name(p) + "\",\"attributes\":{\"DM:Policy\":[" +
                reference("CN=Pol" + n + ".OU=Packages.O=Corp", "Workstation Policy") + "," +
                reference("CN=Act" + n + ".OU=Packages.O=Corp", "Scheduled Action") + "]}},\n";
        json += "{\"name\":\"CN=Pol" + n + ".OU=Packages.O=Corp\",\"attributes\":{}},\n";
        json += "{\"name\":\"CN=Act" + n + ".OU=Packages.O=Corp\",\"attributes\":{\"QM:SCHED Impersonation\":" + n + "}},\n";
    }
    for (size_t g = 0; g < groups; ++g) {
        json += "{\"name\":\"CN=G" + std::to_string(g) + ".OU=Groups.O=Corp\",\"attributes\":{";
        if (g % 5 == 1) json += "\"DM:Policy\":[" + reference(package_name(g % packages), "Workstation Package") + "]";
        json += "}},\n";
    }
    size_t site_count = 0;
    for (size_t r = 0; r < regions; ++r) {
        const std::string region = "OU=R" + std::to_string(r) + ".O=Corp";
        json += "{\"name\":\"" + region + "\",\"attributes\":{\"DM:Policy\":[" +
                reference(package_name((r + 1) % packages), "Workstation Package") + "]}},\n";
        for (size_t s = 0; s < sites_per_region; ++s, ++site_count) {
            json += "{\"name\":\"OU=S" + std::to_string(s) + "." + region + "\",\"attributes\":{";
            if (site_count % 10 == 0)
                json += "\"DM:Policy\":[" + reference(package_name((site_count + 2) % packages), "Workstation Package") + "]";
            json += "}},\n";
        }
    }
    const size_t sites = regions * sites_per_region;
    for (size_t w = 0; w < workstations; ++w) {
        const size_t site = w % sites;
        const std::string container = "OU=S" + std::to_string(site % sites_per_region) + ".OU=R" +
                                      std::to_string(site / sites_per_region) + ".O=Corp";
        // WS7 lies in OU=S0.OU=R0 whatever the size, in groups G0 and G1.
        const size_t number = w == 0 ? 7 : (w == 7 ? 0 : w);
        const std::string name = "CN=WS" + std::to_string(number) + "." + (w == 0 ? "OU=S0.OU=R0.O=Corp" : container);
        const size_t g = number == 7 ? 0 : (w * 7) % groups;
        json += "{\"name\":\"" + name + "\",\"attributes\":{\"Group Membership\":{\"syntax\":1,\"values\":[\"CN=G" +
                std::to_string(g) + ".OU=Groups.O=Corp\",\"CN=G" + std::to_string(g + 1) +
                ".OU=Groups.O=Corp\",\"CN=G" + std::to_string((g + 2) % groups) + ".OU=Groups.O=Corp\"]}}}";
        json += w + 1 < workstations ? ",\n" : "\n";
    }
    json += "]}\n";
    return json;
}

// The sample directory of the tool, as a file.
inline std::string SampleDirectory()
{
    std::string here = __FILE__;
    here = here.substr(0, here.find_last_of('/'));
    std::ifstream in(here + "/../examples/corp.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loads a directory in place of all others, or beside them (its tree must
// then be one of its own).
inline bool Load(const std::string &json, bool beside_others = false)
{
    if (!beside_others) DirSimUnloadAll();
    if (DirSimLoadJson(json.data(), json.size()) != 0) {
        std::fprintf(stderr, "directory refused: %s\n", DirSimLastError());
        return false;
    }
    return true;
}

// A store of this program's own, in memory where the system has a memory
// file system: the figures are of the registry functions, not the disk.
inline void UseOwnRegistry()
{
    const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    static std::string path = std::string(folder) + "/qm-bench-" + std::to_string(getpid()) + ".sqlite";
    std::remove(path.c_str());
    QMWin32SetRegistryPath(path.c_str());
    QMWin32SetAnsiCodePage(1252);
    std::atexit([] {
        QMWin32SetRegistryPath(nullptr);
        std::remove(path.c_str());
        std::remove((path + "-journal").c_str());
    });
}

inline const std::string &RegistryPath()
{
    static std::string path;
    return path;
}

// Keeps the console output, and each benchmark's figures by name: the time
// per iteration in nanoseconds and its counters, the median of its
// repetitions where it was repeated (the mean of its one run otherwise).
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    KeepingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            Figures &figures = figures_[run.benchmark_name().substr(
                0, aggregate ? run.benchmark_name().rfind('_') : std::string::npos)];
            if (aggregate) figures.from_median = true;
            else if (figures.from_median) continue;
            // A run timed in real time (threads, processes, a server) is
            // read in real time; any other in the CPU time of its thread,
            // which a preemption on a shared machine does not lengthen.
            const bool real_time = !run.run_name.time_type.empty();
            figures.nanoseconds = (real_time ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) *
                                  (run.time_unit == benchmark::kMicrosecond   ? 1e3
                                   : run.time_unit == benchmark::kMillisecond ? 1e6
                                   : run.time_unit == benchmark::kSecond      ? 1e9
                                                                              : 1.0);
            for (const auto &[name, counter] : run.counters) figures.counters[name] = counter.value;
        }
    }

    struct Figures {
        double nanoseconds = 0;
        std::map<std::string, double> counters;
        bool from_median = false;
    };
    const Figures *Find(const std::string &name) const
    {
        auto found = figures_.find(name);
        return found == figures_.end() ? nullptr : &found->second;
    }
    double Nanoseconds(const std::string &name) const
    {
        const Figures *f = Find(name);
        return f ? f->nanoseconds : 0;
    }
    double Counter(const std::string &name, const std::string &counter) const
    {
        const Figures *f = Find(name);
        if (!f) return 0;
        auto c = f->counters.find(counter);
        return c == f->counters.end() ? 0 : c->second;
    }

private:
    std::map<std::string, Figures> figures_;
};

// The summary: markdown, to stdout and to the file --qm_table=FILE names.
class Table {
public:
    explicit Table(const std::string &title) { text_ << "\n### " << title << "\n\n"; }
    Table &Line(const std::string &line)
    {
        text_ << line << "\n";
        return *this;
    }
    void Write(const std::string &path) const
    {
        std::printf("%s", text_.str().c_str());
        if (path.empty()) return;
        std::ofstream out(path, std::ios::app);
        out << text_.str();
    }

private:
    std::ostringstream text_;
};

// Takes --qm_table=FILE out of the arguments.
inline std::string TablePath(int *argc, char **argv)
{
    std::string path;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--qm_table=", 0) == 0) path = argument.substr(11);
        else argv[kept++] = argv[i];
    }
    *argc = kept;
    return path;
}

inline std::string Format(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

inline std::string Verdict(bool met) { return met ? "met" : "**missed**"; }

} // namespace qmbench

#endif
