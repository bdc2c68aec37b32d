// qmutil report OBJECT [--user USER]: what applies to a workstation and its
// user, and why; as text, --json or an --html page; with --compare FILE what
// would change with another directory file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "cause.h"
#include "question.h"
#include "report.h"
#include "tool.h"
#include "whatif.h"

namespace qmtool {

namespace {

const Option kUserOption = {
    .name = "--user",
    .value = ValueKind::Text,
    .value_name = "USER",
    .help = "the user logged on at the workstation (user scope)",
};

const Option kWorkstationPackageOption = {
    .name = "--workstation-package",
    .value = ValueKind::Text,
    .value_name = "CLASS",
    .help = "the packages followed for OBJECT (default \"Workstation Package\")",
};

const Option kUserPackageOption = {
    .name = "--user-package",
    .value = ValueKind::Text,
    .value_name = "CLASS",
    .help = "the packages followed for USER (default \"User Package\")",
};

const Option kHtmlOption = {
    .name = "--html",
    .value = ValueKind::File,
    .value_name = "FILE",
    .help = "also write the report as one self-contained HTML page: tables and a drawing of each walk",
};

const Option kCompareOption = {
    .name = "--compare",
    .value = ValueKind::File,
    .value_name = "FILE",
    .help = "what changes for the objects between the directory read now and the directory file "
            "FILE: policies and actions gained, lost or coming from another place, a changed order, "
            "and the search policies; each side is searched with the search policy discovered in "
            "it, in a private cache of its own (the machine's cache is not touched)",
};

// An absent option gives the fallback, but one given with an empty value is refused, so --user ""
// is a usage error and not a report without a user.
std::string NonEmpty(const ParsedArguments &arguments, const char *option, const std::string &fallback)
{
    if (!arguments.Has(option)) return fallback;
    const std::string value = arguments.Value(option);
    if (value.empty()) throw UsageError(std::string(option) + " needs a name");
    // The converted text is dropped: the call is here to check the value now, under the option's
    // own name, before any directory is loaded.
    WideFromUtf8(value, option);
    return value;
}

// The report's lookups, all of them; with what-if options in force, against
// the private copy of the cache holding the given search policy.
Report MakeReport(const ReportRequest &request, const DirectorySource &source,
                  WhatIfCache *what_if = nullptr)
{
    // A comparison passes no what-if cache, and a plain report passes one that may be inactive;
    // both are gathered with the search policies as they stand.
    if (what_if == nullptr || !what_if->Active()) return GatherReport(request, source);
    // Each scope has a search policy of its own, so the what-if policy is started once for the
    // workstation and again for the user, the latter only when a user is named. Both must be in
    // place before GatherReport makes its lookups.
    what_if->Start(source.tree, SEARCH_SCOPE_WORKSTATION, request.workstation);
    if (!request.user.empty()) what_if->Start(source.tree, SEARCH_SCOPE_USER, request.user);
    // The caller's request is const and stays as it was; only this copy is marked as a what-if
    // request.
    ReportRequest what_if_request = request;
    what_if_request.what_if = true;
    Report report = GatherReport(what_if_request, source);
    report.what_if = what_if->Line();
    return report;
}

int RunReport(const CommandArguments &command_arguments)
{
    const ParsedArguments arguments = ParseArguments(command_arguments, kReportCommand);
    if (arguments.positionals.empty()) throw UsageError("missing OBJECT");
    if (arguments.positionals.size() > 1)
        throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");

    ReportRequest request;
    request.workstation = arguments.positionals[0];
    if (request.workstation.empty()) throw UsageError("OBJECT needs a name");
    WideFromUtf8(request.workstation, "OBJECT");
    request.user = NonEmpty(arguments, "--user", "");
    request.workstation_package = NonEmpty(arguments, "--workstation-package", request.workstation_package);
    request.user_package = NonEmpty(arguments, "--user-package", request.user_package);
    request.forward_trace = arguments.Has("--trace");
    const bool json = arguments.Has("--json");
    if (arguments.Has("--html") && arguments.Value("--html").empty()) throw UsageError("--html needs a file");
    if (arguments.Has("--compare") && arguments.Value("--compare").empty())
        throw UsageError("--compare needs a directory file");
    if (arguments.Has("--compare") && arguments.Has("--html"))
        throw UsageError("--html is for a report, not for --compare");
    // The other file takes the current directory's place in the directory
    // client; a server would be written to.
    if (arguments.Has("--compare") && DescribeDirectory(nullptr).ldap)
        throw ToolError("--compare loads FILE in place of the directory read now, and QM_DIRECTORY names a "
                        "server, which would be written to: compare two files (--directory FILE --compare FILE)");
    const bool what_if_asked = arguments.Has("--search-order") || arguments.Has("--ceiling");
    if (arguments.Has("--compare") && what_if_asked)
        throw UsageError("--search-order and --ceiling are for a report, not for --compare");
    WhatIfCache what_if(arguments);
    ChosenRegistryStore(arguments.Value("--registry"));

    const DirectorySource source = LoadDirectory(arguments);

    if (arguments.Has("--compare")) {
        Report before, after;
        if (!PrivateCacheAvailable())
            throw ToolError("--compare searches each directory in a private search-policy cache, which only "
                            "the Linux build's registry stand-in gives");
        WithPrivateCache([&] { before = MakeReport(request, source); });
        ParsedArguments other;
        other.options.push_back({"--directory", arguments.Value("--compare")});
        if (arguments.Has("--trace")) other.options.push_back({"--trace", ""});
        const DirectorySource other_source = LoadDirectory(other);
        WithPrivateCache([&] { after = MakeReport(request, other_source); });
        const std::vector<SubjectComparison> comparison = CompareReports(before, after);
        if (json) {
            Json document = {{"command", "report"}};
            WriteDirectory(document, before.source);
            Json other_json;
            WriteDirectory(other_json, after.source);
            document["compared_with"] = other_json["directory"];
            WriteComparison(document, comparison);
            PrintJson(document);
        } else {
            PrintText(ComparisonText(before, after, comparison));
        }
        return kExitSuccess;
    }

    const Report report = MakeReport(request, source, &what_if);
    QuestionCheck question(arguments, source);
    bool read = true;
    for (const SubjectReport &subject : report.subjects) {
        question.Object(subject.check, subject.object);
        question.Ceiling(arguments, subject.object);
        if (subject.packages.empty() && subject.check.Present())
            question.Class(subject.role == "user" ? "--user-package" : "--workstation-package", subject.package_class);
        read = read && (subject.check.Present() || subject.check.Absent());
    }
    const int status = question.Status(read ? kExitSuccess : kExitFailure, read ? 0 : -1);
    Cause cause;
    for (const SubjectReport &subject : report.subjects)
        if (cause.Empty()) cause = CauseOfCheck(subject.check, source);
    if (arguments.Has("--html")) WritePageFile(arguments.Value("--html"), ReportHtml(report), "--html FILE");
    if (json) {
        Json document = {{"command", "report"}};
        WriteReport(document, report);
        what_if.Write(document);
        if (arguments.Has("--html")) document["html"] = arguments.Value("--html");
        question.Write(document);
        WriteCause(document, cause);
        document["exit"] = status;
        PrintJson(document);
    } else {
        PrintText(ReportText(report));
        if (arguments.Has("--html")) Print("\nHTML page: %s\n", arguments.Value("--html").c_str());
        // Last, where they cannot be missed.
        if (!question.Warnings().empty()) PrintText("\n" + question.Text());
        if (!cause.Empty()) PrintText("\n" + CauseText(cause));
    }
    return status;
}

} // namespace

const Command kReportCommand = {
    .name = "report",
    .summary = "what applies to a workstation and its user, and why (text, JSON, HTML)",
    .synopsis = {"OBJECT [--user USER] [--html FILE] [OPTION]...",
                 "OBJECT [--user USER] --compare FILE [--json] [OPTION]..."},
    .description =
        "Tells what applies to the workstation OBJECT (and to the user USER) and\n"
        "why: for each, whether it is in the directory, the search policy its\n"
        "lookups search with (order, ceiling, from the cache or discovered now, and\n"
        "the container that holds it), the packages that reach it, every policy\n"
        "class those packages lead to with the first policy of the class\n"
        "(QMGetAssociatedObject) and all of them (QMGetAllAssociatedObjects), the\n"
        "scheduled actions (QMGetAllScheduledObjects), each with the place it comes\n"
        "from and the package, what was found and not applied with the reason, and\n"
        "the places that could not be read, with the library's codes. The lookups\n"
        "use the scope's cached search policy as any lookup does, and discover and\n"
        "cache it when none is cached; for a cached one the discovery runs again in\n"
        "a private cache (Linux build), to tell which container holds it and\n"
        "whether the directory still gives it.",
    .options = Options({{&kUserOption, &kWorkstationPackageOption, &kUserPackageOption, &kJsonOption, &kHtmlOption,
                         &kCompareOption, &kStrictOption, &kRegistryOption},
                        kWhatIfOptions,
                        kDirectoryOptions}),
    .notes = "The report gives the time it was made (UTC) and the host; SOURCE_DATE_EPOCH\n"
             "and QM_REPORT_HOST fix them, for reports that must compare equal.",
    .exit_status = "Exit status: 0 when the report was made and the objects are in the\n"
                   "directory, 1 when the directory cannot be read, 2 for a wrong command\n"
                   "line, 3 when the question looks wrong (an object is not in the\n"
                   "directory, --ceiling names no container of it; 1 with --strict).",
    .run = RunReport,
};

} // namespace qmtool
