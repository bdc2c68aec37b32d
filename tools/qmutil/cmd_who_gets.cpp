// qmutil who-gets NAME: every object that a policy, a package or a
// scheduled action reaches, with the places and packages it comes through;
// for a container or a group the objects whose lookups read it.
#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "commands.h"
#include "explain.h"
#include "fleet.h"
#include "tool.h"

namespace qmtool {

namespace {

// Answers in reverse what a lookup answers: from one name to the objects whose evaluated lookups
// meet it. WhoGets loads the directory, groups its leaf objects and has EvaluateSide look them up;
// ReachesOf then scans the results and turns each match into a Reach with its Path entries.
// Heading and PathWords put these into words for the text output, while the JSON output writes the
// same records directly. The text ids in the results have a meaning only through the one TextTable
// that EvaluateSide filled, so ReachesOf resolves them to strings.
struct Path {
    std::string kind, place, package;
    bool first = false; // the object's first policy of the class comes this way
};

// One way in which the name touches one object in one scope. It is recorded only with at least one
// path. The object is an index into the names of FleetObjects, and policy_class is filled for
// "policy" alone. The text in what is a key that Heading, PathWords and the JSON output compare,
// so a new value needs its own branch there: Heading would otherwise call it the search policy.
struct Reach {
    uint32_t object = 0;
    uint32_t scope = 0;
    std::string what;   // "policy", "action", "package", "place", "discovery", "search policy"
    std::string policy_class;
    bool first = false;
    std::vector<Path> paths;
};

// Id 0 stands for no text and never matches, whatever the name is, so an unset package or search
// policy is not taken for a hit.
bool Same(const TextTable &texts, TextId id, const std::string &name)
{
    return id != 0 && SameName(texts.Text(id), name);
}

// Goes object by object and, within each, scope by scope; that order carries through to the JSON
// list and to the headings. One object can give several reaches, for example one for each policy
// class that lists the name and another as a scheduled action.
std::vector<Reach> ReachesOf(const std::string &name, const std::string &only_class, const FleetObjects &objects,
                             const FleetSide &side, const TextTable &texts)
{
    std::vector<Reach> reaches;
    // Discoveries are stored by group, not by object, so this turns the groups' member lists
    // round. Each object has to be in a group, since the initial 0 is also the index of a real
    // group.
    std::vector<uint32_t> group_of(objects.names.size(), 0);
    for (uint32_t group = 0; group < objects.groups.size(); ++group)
        for (uint32_t object : objects.groups[group].objects) group_of[object] = group;
    // Leaves the first mark false, because a single found entry cannot tell whether it is the one
    // that won its class.
    auto path = [&](const FleetFound &found) {
        return Path{texts.Text(found.kind), texts.Text(found.place), texts.Text(found.package), false};
    };
    for (uint32_t object = 0; object < objects.names.size(); ++object)
        for (uint32_t scope : kFleetScopes) {
            const FleetSubject &subject = side.Subject(object, scope);
            for (const FleetClass &entry : subject.classes) {
                if (!only_class.empty() && !Same(texts, entry.policy_class, only_class)) continue;
                Reach reach{object, scope, "policy", texts.Text(entry.policy_class), false, {}};
                // Decided by name alone: the reach counts as first when the winning policy bears
                // the name, whichever place it came from.
                reach.first = entry.has_first && Same(texts, entry.first.name, name);
                for (const FleetFound &found : entry.all)
                    if (Same(texts, found.name, name)) {
                        Path way = path(found);
                        // The same policy can arrive from several places. Only a path that agrees
                        // with the winning entry in kind, place and package is marked; ids can be
                        // compared directly here, as both entries use the same text table.
                        way.first = reach.first && found.kind == entry.first.kind && found.place == entry.first.place &&
                                    found.package == entry.first.package;
                        reach.paths.push_back(way);
                    }
                // Keeps the object in the answer when the winning policy has the name but the
                // class's full list has no entry for it.
                if (reach.first && reach.paths.empty()) reach.paths.push_back(path(entry.first));
                if (!reach.paths.empty()) reaches.push_back(std::move(reach));
            }
            // A class narrows the question to policies, so actions, packages, places and
            // discoveries are left out altogether.
            if (!only_class.empty()) continue;
            Reach action{object, scope, "action", "", false, {}};
            for (const FleetFound &found : subject.actions)
                if (Same(texts, found.name, name)) action.paths.push_back(path(found));
            if (!action.paths.empty()) reaches.push_back(std::move(action));
            // Packages and places are gathered in one pass over the walk but kept as two reaches,
            // since a name may match both. The package paths leave their package field empty,
            // because it would only repeat the name asked for.
            Reach package{object, scope, "package", "", false, {}};
            Reach place{object, scope, "place", "", false, {}};
            for (const FleetPlace &visited : subject.places) {
                if (Same(texts, visited.package, name))
                    package.paths.push_back({texts.Text(visited.kind), texts.Text(visited.name), "", false});
                // An object's own lookups read the object itself: not news.
                if (Same(texts, visited.name, name) && texts.Text(visited.kind) != "object")
                    place.paths.push_back(
                        {texts.Text(visited.kind), texts.Text(visited.name), texts.Text(visited.package), false});
            }
            if (!package.paths.empty()) reaches.push_back(std::move(package));
            if (!place.paths.empty()) reaches.push_back(std::move(place));
            // Each group has two neighbouring entries, one per scope: group 3 with scope index 1
            // reads entry 3 * 2 + 1 = 7.
            const FleetDiscovery &discovery = side.discoveries[group_of[object] * 2 + ScopeIndex(scope)];
            // Two Path fields change their meaning for a discovery: first says that this container
            // holds the search policy, and package carries that policy's name. A container that
            // was read but is not the holder gets an empty package.
            Reach read{object, scope, "discovery", "", false, {}};
            for (TextId container : discovery.containers)
                if (Same(texts, container, name))
                    read.paths.push_back({"container", texts.Text(container),
                                          container == discovery.holder ? texts.Text(discovery.search_policy) : "",
                                          container == discovery.holder});
            if (!read.paths.empty()) reaches.push_back(std::move(read));
            if (Same(texts, discovery.search_policy, name))
                reaches.push_back({object, scope, "search policy", "", true,
                                   {{"container", texts.Text(discovery.holder), name, true}}});
        }
    return reaches;
}

// The text is also the grouping key of the printed output: WhoGets compares these strings to
// collect reaches, so two kinds with equal wording would be merged. The policy class is part of
// it, which gives each class its own heading.
std::string Heading(const Reach &reach)
{
    if (reach.what == "policy") return "as a \"" + reach.policy_class + "\"";
    if (reach.what == "action") return "as a scheduled action";
    if (reach.what == "package") return "as a package that the walk meets";
    if (reach.what == "place") return "read as a place of the walk";
    if (reach.what == "discovery") return "read by the discovery of the search policy";
    return "as the search policy";
}

// Words one path by the kind of its reach. Discovery and search policy paths are answered early
// because their package field holds a policy name, which the general form would print as a
// package.
std::string PathWords(const std::string &object, const Reach &reach, const Path &way)
{
    std::string words = PlaceWords(object, way.kind, way.place);
    if (reach.what == "discovery")
        return "container " + way.place + " (level " + std::to_string(ContainerLevel(object, way.place)) + ")" +
               (way.first ? ": holds its search policy " + way.package : ": passed over");
    if (reach.what == "search policy") return "held by container " + way.place;
    if (!way.package.empty()) words += ", package " + way.package;
    if (reach.what == "policy") words += way.first ? ": the first policy of its class" : ": in the list";
    return words;
}

// Checks the whole command line before any loading, so a usage error costs no evaluation. Text and
// JSON are both made from the same list of reaches.
int WhoGets(const ParsedArguments &arguments)
{
    if (arguments.positionals.empty()) throw UsageError("missing NAME");
    if (arguments.positionals.size() > 1) throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");
    const std::string name = arguments.positionals[0];
    if (name.empty()) throw UsageError("NAME needs a name");
    // The converted text is dropped; the call is there for its check of NAME.
    WideFromUtf8(name, "NAME");
    const std::string only_class = arguments.Value("--class");
    // An empty only_class means "no filter" further on, so an explicitly empty --class has to be
    // refused here or it would silently widen the answer to everything.
    if (arguments.Has("--class") && only_class.empty()) throw UsageError("--class needs a policy class");
    FleetSettings settings = FleetSettingsOf(arguments);
#if !defined(_WIN32)
    // Descriptor 2 is standard error: progress is shown only when that is a terminal and --quiet
    // is absent.
    settings.progress = isatty(2) != 0 && !arguments.Has("--quiet");
#endif
    const std::string under = arguments.Value("--under");

    // Declared ahead of the directory and the evaluation that are given its path, and so destroyed
    // after them.
    FleetPrivateFolder folder;
    settings.private_folder = folder.Path();
    const FleetDirectory directory = LoadFleetDirectory(arguments, folder.Path());
    // GroupObjects takes a list of object lists; there is one directory here, so the leaf objects
    // of all its files go into the single list 0.
    std::vector<std::vector<std::string>> lists(1);
    std::vector<std::string> partitions;
    for (const std::string &file : directory.files) ListLeafObjects(file, directory.source.tree, lists[0], partitions);
    const FleetObjects objects = GroupObjects(lists, partitions, under);
    FleetCheckpoint();
    TextTable texts;
    settings.label = "who-gets";
    const FleetSide side = EvaluateSide(objects, directory.source, settings, texts);
    const std::vector<Reach> reaches = ReachesOf(name, only_class, objects, side, texts);
    // A container need not be an object of the directory to be read; a
    // name that is neither read nor there is a mistake.
    if (reaches.empty()) {
        // Asked only when nothing was found. A name that is present but reaches nothing goes on to
        // an empty answer with the success status.
        const ObjectCheck check = CheckObject(directory.source.tree, name);
        if (!check.Present()) throw ToolError(check.Warning(name));
    }

    if (arguments.Has("--json")) {
        Json document = {{"command", "who-gets"}, {"name", name}};
        // An option that was not given is written as null, so the key is there either way.
        document["class"] = only_class.empty() ? Json() : Json(only_class);
        WriteDirectory(document, directory.source);
        document["under"] = under.empty() ? Json() : Json(under);
        document["objects"] = objects.names.size();
        Json &list = document["reaches"] = Json::array();
        for (const Reach &reach : reaches) {
            const std::string &object = objects.names[reach.object];
            Json entry = {{"object", object}, {"scope", ScopeName(reach.scope)}, {"as", reach.what}};
            if (reach.what == "policy") {
                entry["policy_class"] = reach.policy_class;
                entry["first"] = reach.first;
            }
            // This reference points into entry, so the paths must be complete before entry is
            // moved into the list below.
            Json &paths = entry["paths"] = Json::array();
            for (const Path &way : reach.paths) {
                Json step = {{"kind", way.kind}, {"place", way.place}};
                // Only containers have a level above the object; a path of another kind gets null.
                step["level"] = way.kind == "container" ? Json(ContainerLevel(object, way.place)) : Json();
                step["package"] = way.package.empty() ? Json() : Json(way.package);
                // The same flag goes out under two keys, as it means the winning policy in one
                // kind of reach and the holding container in the other.
                if (reach.what == "policy") step["first"] = way.first;
                if (reach.what == "discovery") step["holds_search_policy"] = way.first;
                paths.push_back(std::move(step));
            }
            list.push_back(std::move(entry));
        }
        PrintJson(document);
        return kExitSuccess;
    }

    std::printf("who gets %s%s\n", name.c_str(),
                only_class.empty() ? "" : (" (class \"" + only_class + "\")").c_str());
    std::printf("directory: %s\n", DirectoryText(directory.source).c_str());
    std::printf("%zu leaf objects%s looked up, in the workstation scope and the user scope\n", objects.names.size(),
                under.empty() ? "" : (" below " + under).c_str());
    if (reaches.empty()) {
        std::printf("\nno object's lookups reach or read it\n");
        return kExitSuccess;
    }
    // One heading per kind of reach and scope, in the order met.
    std::vector<std::pair<std::string, uint32_t>> headings;
    for (const Reach &reach : reaches) {
        const std::pair<std::string, uint32_t> heading{Heading(reach), reach.scope};
        bool known = false;
        // A linear search instead of a sorted set, which keeps the headings in the order of their
        // first reach.
        for (const auto &listed : headings) known = known || listed == heading;
        if (!known) headings.push_back(heading);
    }
    for (const auto &[heading, scope] : headings) {
        // With 5 reaches of a class, 3 of them first, the heading reads "first policy of its class
        // for 3, only in the list for 2".
        size_t count = 0, firsts = 0;
        for (const Reach &reach : reaches)
            if (Heading(reach) == heading && reach.scope == scope) {
                ++count;
                firsts += reach.first ? 1 : 0;
            }
        std::printf("\n%s, %s scope: %zu %s", heading.c_str(), ScopeName(scope), count, ScopeNoun(scope, count).c_str());
        // Tests for a prefix. The opening quote is what tells a policy class from "as a scheduled
        // action" and "as a package that the walk meets".
        if (heading.rfind("as a \"", 0) == 0)
            std::printf(" (the first policy of its class for %zu, only in the list for %zu)", firsts, count - firsts);
        std::printf("\n");
        for (const Reach &reach : reaches) {
            if (Heading(reach) != heading || reach.scope != scope) continue;
            const std::string &object = objects.names[reach.object];
            std::printf("  %s%s\n", object.c_str(),
                        reach.what == "policy" ? (reach.first ? ": first" : ": in the list") : "");
            for (const Path &way : reach.paths) std::printf("    %s\n", PathWords(object, reach, way).c_str());
        }
    }
    return kExitSuccess;
}

// Declared ahead because the two refer to each other: kWhoGetsCommand stores this function, and
// the function parses with kWhoGetsCommand.
int RunWhoGets(const CommandArguments &command_arguments);

const Option kClassOption = {
    .name = "--class",
    .value = ValueKind::Text,
    .value_name = "CLASS",
    .help = "only the policies of the class CLASS",
};

} // namespace

// The extern declaration in commands.h gives this constant external linkage, which a
// namespace-scope const would otherwise lack, so the tool's command list can point to it. Apart
// from --class, the options that WhoGets reads have to come in through kFleetOptions.
const Command kWhoGetsCommand = {
    .name = "who-gets",
    .summary = "every object that a policy, package or action reaches, and how",
    .synopsis = {"NAME [--class CLASS] [--directory FILE|URI] [OPTION]..."},
    .description =
        "Looks up every leaf object (CN=) of the directory as plan does (the\n"
        "workstation scope with \"Workstation Package\", the user scope with \"User\n"
        "Package\") and tells which of them NAME reaches: for a policy every object\n"
        "that gets it, with each place it comes from (the object, a group, a\n"
        "container and its level above the object) and the package, and whether it\n"
        "is the object's first policy of its class or only in the list; for a\n"
        "scheduled action the objects that get it; for a package the objects whose\n"
        "walk meets it. For a container or a group, the other way: the objects whose\n"
        "lookups read it, as a place of their walk or in the discovery of their\n"
        "search policy.",
    .options = Options({{&kClassOption}, kFleetOptions}),
    .exit_status = "Exit status: 0 when the answer was made, 1 when NAME is not in the\n"
                   "directory or the directory cannot be read, 2 for a wrong command line.",
    .run = RunWhoGets,
};

namespace {

// Reopening the unnamed namespace in the same source file continues the earlier one, so this
// defines the function declared above. Errors thrown by the parser or by WhoGets pass through to
// the caller.
int RunWhoGets(const CommandArguments &command_arguments)
{
    return WhoGets(ParseArguments(command_arguments, kWhoGetsCommand));
}

} // namespace

} // namespace qmtool
