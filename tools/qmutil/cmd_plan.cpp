// qmutil plan NEW: what the directory file NEW would change for every leaf
// object of the directory, grouped by change; exit status as diff's.
#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "cause.h"
#include "commands.h"
#include "fleet.h"
#include "fleet_plan.h"
#include "tool.h"

namespace qmtool {

namespace {

bool Terminal()
{
#if defined(_WIN32)
    return false;
#else
    return isatty(2) != 0;
#endif
}

int MakePlan(const ParsedArguments &arguments)
{
    if (arguments.positionals.empty()) throw UsageError("missing NEW, the directory file with the change");
    if (arguments.positionals.size() > 1) throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");
    const std::string proposed_file = arguments.positionals[0];
    if (proposed_file.empty()) throw UsageError("NEW needs a directory file");
    if (!DescribeDirectory(&proposed_file).servers.empty())
        throw UsageError("NEW is a directory file, not a server (the change is reviewed before it is made)");
    if (arguments.Has("--html") && arguments.Value("--html").empty()) throw UsageError("--html needs a file");
    FleetSettings settings = FleetSettingsOf(arguments);
    settings.progress = Terminal() && !arguments.Has("--quiet");
    const std::string under = arguments.Value("--under");

    FleetPrivateFolder folder;
    settings.private_folder = folder.Path();
    const FleetDirectory current = LoadFleetDirectory(arguments, folder.Path());
    FleetCheckpoint();

    std::vector<std::vector<std::string>> lists(2);
    std::vector<std::string> partitions;
    for (const std::string &file : current.files) ListLeafObjects(file, current.source.tree, lists[0], partitions);
    // NEW's tree as the directory client reads it.
    const DirectoryView proposed_view = DescribeDirectory(&proposed_file);
    if (proposed_view.file_errors.empty() || !proposed_view.file_errors.front().empty())
        throw ToolError("NEW cannot be read: " +
                        (proposed_view.file_errors.empty() ? proposed_file : proposed_view.file_errors.front()));
    const std::string proposed_tree =
        arguments.Has("--tree") ? arguments.Value("--tree") : proposed_view.file_trees.front();
    ListLeafObjects(proposed_file, proposed_tree, lists[1], partitions);
    const FleetObjects objects = GroupObjects(lists, partitions, under);
    FleetCheckpoint();

    TextTable texts;
    settings.label = "plan, the directory as it is";
    const FleetSide before = EvaluateSide(objects, current.source, settings, texts);

    ParsedArguments load;
    load.options.push_back({"--directory", proposed_file});
    load.options.push_back({"--tree", proposed_tree});
    if (arguments.Has("--trace")) load.options.push_back({"--trace", ""});
    const DirectorySource proposed_source = LoadDirectory(load);
    settings.label = "plan, NEW";
    const FleetSide after = EvaluateSide(objects, proposed_source, settings, texts);

    Plan plan = ComparePlan(objects, before, after, texts);
    plan.under = under;
    const int status = plan.groups.empty() ? 0 : 1;
    if (arguments.Has("--html")) WritePageFile(arguments.Value("--html"), PlanHtml(plan), "--html FILE");
    if (arguments.Has("--json")) {
        Json document = {{"command", "plan"}};
        WritePlan(document, plan);
        if (arguments.Has("--html")) document["html"] = arguments.Value("--html");
        document["exit"] = status;
        PrintJson(document);
    } else {
        std::fputs(PlanText(plan).c_str(), stdout);
        if (arguments.Has("--html")) std::printf("\nHTML page: %s\n", arguments.Value("--html").c_str());
    }
    return status;
}

int RunPlan(const CommandArguments &command_arguments);

const Option kPlanHtmlOption = {
    .name = "--html",
    .value = ValueKind::File,
    .value_name = "FILE",
    .help = "also write the plan as one self-contained HTML page, each group's objects behind a disclosure",
};

} // namespace

const Command kPlanCommand = {
    .name = "plan",
    .summary = "what a directory change does to every object, grouped by change (exit as diff's)",
    .synopsis = {"NEW [--directory FILE|URI] [--under NAME] [--html FILE] [OPTION]..."},
    .description =
        "Tells what the directory file NEW would change for every leaf object (CN=)\n"
        "of the directory as it is, before the change is made: each object is looked\n"
        "up as report looks up a workstation and its user, in the workstation scope\n"
        "(\"Workstation Package\") and in the user scope (\"User Package\"), on the\n"
        "directory as it is and on NEW, and the differences are grouped by change:\n"
        "first policies lost and what the objects get instead, policies and\n"
        "scheduled actions gained or lost, search policies that change, and objects\n"
        "whose lookups fail on one side only. Each group names its objects (the\n"
        "first few in the text, all of them in JSON and on the page).\n\n"
        "The objects are grouped by their parent container, which decides their\n"
        "search policy; each group discovers it once, into a private registry store,\n"
        "and the groups run in worker processes. Nothing else is written: the\n"
        "machine's search-policy cache, the directory files and a server stay as\n"
        "they were, and an interrupted run leaves no private copy.",
    .options = Options({{&kPlanHtmlOption}, kFleetOptions}),
    .exit_status = "Exit status (as diff's): 0 no change, 1 changes, 2 trouble (a wrong command\n"
                   "line, a directory that cannot be read).",
    .file_arguments = true,
    .run = RunPlan,
};

namespace {

int RunPlan(const CommandArguments &command_arguments)
{
    const bool json = WantsJson(command_arguments);
    try {
        return MakePlan(ParseArguments(command_arguments, kPlanCommand));
    } catch (const UsageError &error) {
        return FleetTrouble("plan", error.what(), true, json);
    } catch (const CausedError &error) {
        return FleetTrouble("plan", error.what(), false, json, error.cause);
    } catch (const std::exception &error) {
        return FleetTrouble("plan", error.what(), false, json);
    }
}

} // namespace

} // namespace qmtool
