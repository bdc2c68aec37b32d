// qmutil plan over a generated directory of 100,000 leaf objects (1,000
// sites of 100 in 20 regions) against the same directory with a change
// that touches 1% of the containers (10 sites' packages no longer name
// their site policy): the tool as a user runs it, timed in real time.
//   plan/workers        the groups in worker processes (one per processor)
//   plan/one_process    the groups in the tool's own process (--jobs 1)
//   plan/one_at_a_time  every object discovers its own search policy, one
//                       after another in one process (--one-at-a-time)
// objects_per_second counts each leaf object once per side (the plan looks
// every object up on both). The load average is reported beside them,
// since the machine may be shared.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char **environ;

namespace {

constexpr int kRegions = 20;
constexpr int kSitesPerRegion = 50;
constexpr int kObjectsPerSite = 100; // leaf objects, the site's packages and policies among them
constexpr int kChangedSites = kRegions * kSitesPerRegion / 100;

nlohmann::json Reference(const std::string &target, const std::string &cls)
{
    return {{"flags", 1}, {"target", target}, {"class", cls}};
}

// The directory; with `changed` the first kChangedSites sites' packages
// name only their scheduled action.
std::string FleetDirectory(bool changed)
{
    nlohmann::json objects = nlohmann::json::array();
    objects.push_back({{"name", "O=Fleet"},
                       {"partition", true},
                       {"attributes",
                        {{"DM:Policy",
                          {Reference("CN=Fleet Container Package.O=Fleet", "Container Package"),
                           Reference("CN=Fleet Workstation Package.O=Fleet", "Workstation Package"),
                           Reference("CN=Fleet User Package.O=Fleet", "User Package")}}}}});
    objects.push_back({{"name", "CN=Fleet Container Package.O=Fleet"},
                       {"attributes", {{"DM:Policy", {Reference("CN=Fleet Search Policy.O=Fleet", "Search Policy")}}}}});
    // Groups, the object, its containers; the ceiling one level above the
    // object's site: every site has a search policy cache entry of its own.
    objects.push_back({{"name", "CN=Fleet Search Policy.O=Fleet"},
                       {"attributes", {{"DM:Search Order", {"102"}}, {"DM:Search Type", 1}, {"DM:Search Levels", 1}}}});
    objects.push_back({{"name", "CN=Fleet Workstation Package.O=Fleet"},
                       {"attributes", {{"DM:Policy", {Reference("CN=Fleet Desktop Policy.O=Fleet", "Desktop Policy")}}}}});
    objects.push_back({{"name", "CN=Fleet User Package.O=Fleet"},
                       {"attributes", {{"DM:Policy", {Reference("CN=Fleet User Policy.O=Fleet", "User Policy")}}}}});
    objects.push_back({{"name", "CN=Fleet Desktop Policy.O=Fleet"}});
    objects.push_back({{"name", "CN=Fleet User Policy.O=Fleet"}});
    int site_number = 0;
    for (int region = 0; region < kRegions; ++region) {
        const std::string region_name = "OU=R" + std::to_string(region) + ".O=Fleet";
        objects.push_back({{"name", region_name},
                           {"attributes",
                            {{"DM:Policy", {Reference("CN=Region Package." + region_name, "Workstation Package")}}}}});
        objects.push_back({{"name", "CN=Region Package." + region_name},
                           {"attributes", {{"DM:Policy", {Reference("CN=Region Policy." + region_name, "Desktop Policy")}}}}});
        objects.push_back({{"name", "CN=Region Policy." + region_name}});
        for (int site = 0; site < kSitesPerRegion; ++site, ++site_number) {
            const std::string site_name = "OU=S" + std::to_string(site) + "." + region_name;
            const std::string package = "CN=Site Package." + site_name, group = "CN=Site Group." + site_name;
            objects.push_back({{"name", site_name},
                               {"attributes", {{"DM:Policy", {Reference(package, "Workstation Package")}}}}});
            nlohmann::json references = {Reference("CN=Site Job." + site_name, "Scheduled Action")};
            if (!changed || site_number >= kChangedSites)
                references.push_back(Reference("CN=Site Policy." + site_name, "Desktop Policy"));
            objects.push_back({{"name", package}, {"attributes", {{"DM:Policy", references}}}});
            objects.push_back({{"name", "CN=Site Policy." + site_name}});
            objects.push_back({{"name", "CN=Site Job." + site_name}, {"attributes", {{"QM:SCHED Impersonation", 0}}}});
            objects.push_back({{"name", group},
                               {"attributes",
                                {{"DM:Policy", {Reference("CN=Group Package." + site_name, "User Package")}}}}});
            objects.push_back({{"name", "CN=Group Package." + site_name},
                               {"attributes", {{"DM:Policy", {Reference("CN=Group Policy." + site_name, "User Policy")}}}}});
            objects.push_back({{"name", "CN=Group Policy." + site_name}});
            for (int member = 7; member < kObjectsPerSite; ++member) {
                nlohmann::json object = {{"name", "CN=M" + std::to_string(member) + "." + site_name}};
                if (member % 2 == 0)
                    object["attributes"] = {{"Group Membership", {{"syntax", 1}, {"values", {group}}}}};
                objects.push_back(std::move(object));
            }
        }
    }
    return nlohmann::json({{"tree", "FLEET"}, {"objects", objects}}).dump();
}

// The two directory files in a folder of their own, removed at exit.
struct Files {
    std::string folder, current, proposed;
    ~Files()
    {
        std::remove(current.c_str());
        std::remove(proposed.c_str());
        rmdir(folder.c_str());
    }
};

const Files &TheFiles()
{
    static const Files files = [] {
        char pattern[] = "/tmp/qmutil-fleet-bench-XXXXXX";
        Files made;
        if (mkdtemp(pattern) == nullptr) std::abort();
        made.folder = pattern;
        made.current = made.folder + "/fleet.json";
        made.proposed = made.folder + "/fleet-changed.json";
        std::ofstream(made.current) << FleetDirectory(false);
        std::ofstream(made.proposed) << FleetDirectory(true);
        return made;
    }();
    return files;
}

// Runs the tool; its exit status (1: changes found, as expected here).
int RunTool(const std::vector<std::string> &arguments)
{
    std::vector<std::string> texts = {QM_TOOL_PROGRAM};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // A store that the plan never opens: it writes only private ones.
    const std::string registry = "QM_REGISTRY=" + TheFiles().folder + "/registry.sqlite";
    std::vector<std::string> environment = {registry, "PATH=/usr/bin:/bin"};
    if (const char *tmpdir = std::getenv("TMPDIR")) environment.push_back(std::string("TMPDIR=") + tmpdir);
    std::vector<char *> envp;
    for (std::string &text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

double LoadAverage()
{
    double load = 0;
    if (FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0;
        std::fclose(file);
    }
    return load;
}

void Plan(benchmark::State &state, std::vector<std::string> mode)
{
    const Files &files = TheFiles();
    std::vector<std::string> arguments = {"plan", files.proposed, "--directory", files.current, "--quiet", "--json"};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    double load = 0;
    for (auto _ : state) {
        load = LoadAverage();
        if (RunTool(arguments) != 1) {
            state.SkipWithError("the plan did not run (exit status other than 1)");
            return;
        }
    }
    const double objects = 2.0 * kRegions * kSitesPerRegion * kObjectsPerSite;
    state.counters["objects_per_second"] =
        benchmark::Counter(objects, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["load_average"] = load;
    state.counters["processors"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}

BENCHMARK_CAPTURE(Plan, workers, std::vector<std::string>{})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(Plan, one_process, std::vector<std::string>{"--jobs", "1"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(Plan, one_at_a_time, std::vector<std::string>{"--one-at-a-time"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
