// qmutil report --html: one self-contained page (inline CSS and SVG, no
// script, nothing fetched): per object the search policy, a table of the
// policy classes and the scheduled actions, the places that failed, and a
// drawing of the walk. Every text from the directory is escaped.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report.h"

namespace qmtool {

// Works in one pass over the source, so the ampersand of an entity it has just written is not
// escaped again. Both quote characters are covered, which lets the result stand in an attribute
// value as well as between tags. Bytes of multi-byte characters pass through unchanged.
std::string HtmlEscape(const std::string &text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

namespace {

// The class names here are the ones the functions below write into the markup, so a renamed class
// must change in both. The fixed-width 12px font for the drawing's text is what kCharWidth counts
// on when boxes are sized.
const char kStyle[] =
    "body{font-family:'DejaVu Sans',Arial,sans-serif;font-size:14px;color:#222;margin:24px;"
    "max-width:1400px}\n"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:28px 0 8px;border-bottom:2px solid #36c;"
    "padding-bottom:4px}h3{font-size:15px;margin:18px 0 6px}\n"
    "table{border-collapse:collapse;margin:4px 0 8px}th,td{border:1px solid #bbb;padding:4px 8px;"
    "text-align:left;vertical-align:top}th{background:#e8eef8}\n"
    "table.policy th{width:9em}.name{font-family:'DejaVu Sans Mono',monospace;font-size:13px}\n"
    ".from{color:#555;font-size:12px}.none{color:#888}.bad{color:#b3261e}.win{background:#fff3c4}\n"
    "ol{margin:0;padding-left:20px}.legend span{display:inline-block;padding:2px 8px;margin-right:8px;"
    "border:1px solid #999}\n"
    "svg text{font-family:'DejaVu Sans Mono',monospace;font-size:12px}\n";

} // namespace

// Makes the style available outside this file's unnamed namespace. It points at a constant array,
// so the caller has nothing to free and may keep it.
const char *ReportPageStyle()
{
    return kStyle;
}

namespace {

// Short because it stands wherever plain text is joined to markup. Strings that already hold
// markup, such as the results of Name or FromHtml, must not go through it, or their tags would
// show as text.
std::string E(const std::string &text)
{
    return HtmlEscape(text);
}

// A directory name, free to wrap after each of its dots (never inside a
// part).
std::string Name(const std::string &text)
{
    std::string html = "<span class=\"name\">";
    size_t start = 0;
    // Each part keeps its closing dot: CN=WS1.OU=Lab.O=Corp gives "CN=WS1.", "OU=Lab." and
    // "O=Corp", with a possible break after the first two. The text is cut before it is escaped,
    // so a cut cannot fall inside an entity.
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', start)) {
        html += E(text.substr(start, dot + 1 - start)) + "<wbr>";
        start = dot + 1;
    }
    return html + E(text.substr(start)) + "</span>";
}

std::string KindWord(const std::string &kind)
{
    return kind == "object" ? "the object" : kind;
}

// Gives finished markup: the kind and name of the place, and under them the package when the
// origin has one.
std::string FromHtml(const Origin &origin)
{
    std::string html = "<span class=\"from\">" + E(KindWord(origin.kind)) + " " + Name(origin.place);
    if (!origin.package.empty()) html += "<br>package " + Name(origin.package);
    return html + "</span>";
}

std::string CodeHtml(int32_t code)
{
    return E(ResultText(code));
}

// --------------------------------------------------------------- drawing

struct Box {
    // The heading is drawn bold, and WalkSvg also looks in it for the container's name.
    std::vector<std::string> lines; // the first one is the heading
    // Chooses the colours in Fill and is written as a class on the drawn group too.
    std::string style;              // "win", "gave", "nothing", "failed", "above"
    // Filled in two steps: Measure sets the size from the finished lines, then WalkSvg sets the
    // position from the sizes.
    double x = 0, y = 0, width = 0, height = 0;
};

// An estimated width per character, as no font can be measured here; the drawing's text must stay
// in a fixed-width font of about this size.
constexpr double kCharWidth = 7.3;
// The distance between baselines, and also how far below a box's top its first baseline lies.
constexpr double kLineHeight = 16;
constexpr double kPad = 8;
// Used whole between the boxes of the column, halved between groups, and three times over between
// the column and the groups.
constexpr double kGap = 26;

// Must run after the last line is added. Three lines, the longest of 40 characters, give a width
// of 40 * 7.3 + 16 = 308 and a height of 3 * 16 + 8 = 56. The length is counted in bytes of the
// unescaped text, so names with multi-byte characters get a somewhat wider box.
void Measure(Box &box)
{
    size_t widest = 0;
    for (const std::string &line : box.lines) widest = std::max(widest, line.size());
    box.width = static_cast<double>(widest) * kCharWidth + 2 * kPad;
    box.height = static_cast<double>(box.lines.size()) * kLineHeight + kPad;
}

// A place that yielded a package does not count as failed, whatever its code. Without a package,
// the two "not there" codes are ordinary answers, and only other nonzero codes mean that the place
// could not be read.
bool Failed(const WalkPlace &place)
{
    return place.package.empty() && place.code != 0 && place.code != QM_ERROR_FILE_NOT_FOUND &&
           place.code != DIR_ERR_NO_SUCH_ATTRIBUTE;
}

// Builds the text and the style of one searched place; size and position come later. The number in
// the heading is the place's turn in the search, which the page's legend explains.
Box PlaceBox(const WalkPlace &place, const std::string &heading)
{
    Box box;
    box.lines.push_back(std::to_string(place.index) + ". " + heading);
    if (!place.package.empty()) box.lines.push_back("package " + place.package);
    else if (Failed(place)) box.lines.push_back("cannot be read (" + ResultText(place.code) + ")");
    else box.lines.push_back("no package of the class (" + ResultText(place.code) + ")");
    // Set by policies and by scheduled actions alike, since either makes the place one that gave
    // something.
    bool gave = false;
    for (const auto &given : place.policies)
        for (const std::string &name : given.second) {
            box.lines.push_back(given.first + ": " + name);
            gave = true;
        }
    for (const std::string &action : place.actions) {
        box.lines.push_back("scheduled action: " + action);
        gave = true;
    }
    // The leading "FIRST " is also what the drawing code looks for to highlight the line, so the
    // two must agree.
    for (const std::string &win : place.wins) box.lines.push_back("FIRST " + win + " comes from here");
    // The ceiling is tested first, so a place that is both the ceiling and the top of the tree is
    // described as the ceiling.
    if (place.ceiling) box.lines.push_back("the context ceiling: the climb ends here");
    else if (place.top) box.lines.push_back("the top of the tree");
    // The strongest fact wins: a first policy, then anything given, then a failure. A place whose
    // package led to no policy or action is "nothing", not "failed".
    box.style = !place.wins.empty() ? "win" : gave ? "gave" : Failed(place) ? "failed" : "nothing";
    return box;
}

// The line that marks the box of the container holding the search policy.
const char kHolderMark[] = "HOLDS the search policy ";

// The colours appear again in the legend that SubjectHtml writes, so a change here needs the same
// change there. The last line serves "nothing" and any other style.
std::string Fill(const std::string &style)
{
    if (style == "win") return "fill=\"#fff3c4\" stroke=\"#c27c00\" stroke-width=\"3\"";
    if (style == "gave") return "fill=\"#e6f4e8\" stroke=\"#3a7d44\" stroke-width=\"1.5\"";
    if (style == "failed") return "fill=\"#fdecea\" stroke=\"#b3261e\" stroke-width=\"2\"";
    if (style == "above") return "fill=\"#ffffff\" stroke=\"#aaa\" stroke-width=\"1\" stroke-dasharray=\"5 4\"";
    return "fill=\"#f3f3f3\" stroke=\"#999\" stroke-width=\"1\"";
}

// One decimal is enough for drawing coordinates. SVG needs a point as the decimal mark, which
// snprintf writes in the "C" locale that a program starts in.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Lays out the drawing in steps that depend on each other: collect the boxes, mark the policy's
// holder, measure, position, and only then write the markup. The climb stands in one column with
// the object at the bottom, the groups to its right.
std::string WalkSvg(const SubjectReport &subject)
{
    // The pointers collected below lead into this vector, so it has to stay alive and unchanged
    // until the boxes are built.
    const std::vector<WalkPlace> walk = WalkOf(subject);
    std::vector<Box> column;   // from the top of the tree down to the object
    std::vector<Box> groups;

    std::vector<std::string> above = ContainersAboveCeiling(subject);
    // The column is drawn from the top of the tree down, so the list is turned round, as the
    // searched containers are further below.
    std::reverse(above.begin(), above.end());
    for (const std::string &container : above) {
        Box box;
        // These boxes have no number, as they had no turn in the search. The heading must still
        // begin with "container ", or the holder of the search policy could not be found among
        // them.
        box.lines = {"container " + container, "not searched: above the ceiling"};
        box.style = "above";
        column.push_back(box);
    }
    std::vector<const WalkPlace *> containers;
    const WalkPlace *object = nullptr;
    for (const WalkPlace &place : walk) {
        // Sorts the places by where they are drawn. A place that is no group but bears the
        // subject's own name counts as the object too, so that it is not drawn a second time as a
        // container above itself.
        if (place.kind == "group") groups.push_back(PlaceBox(place, "group " + place.name));
        else if (place.kind == "object" || place.name == subject.object) object = &place;
        else containers.push_back(&place);
    }
    std::reverse(containers.begin(), containers.end());
    for (const WalkPlace *place : containers) column.push_back(PlaceBox(*place, "container " + place->name));
    Box object_box;
    if (object != nullptr) {
        object_box = PlaceBox(*object, "the object " + subject.object);
    } else {
        // The search order can leave the object itself out; it still gets a box, because the
        // column and the lines to the groups need one.
        object_box.lines = {"the object " + subject.object, "not searched itself"};
        object_box.style = "nothing";
    }
    // The object goes in last, so the column has at least this box and column.back() below is the
    // object.
    column.push_back(object_box);

    // The container that holds the search policy says so.
    const SearchPolicyInForce policy = SearchPolicyOf(subject);
    if (policy.holder_known && !policy.container.empty())
        for (Box &box : column) {
            const std::string &heading = box.lines.front();
            // "container " is 10 characters long: in "3. container OU=East" it is found at 3 and
            // the name starts at 13. Searching for it, rather than cutting at a fixed place, copes
            // with headings with and without a number.
            const size_t at = heading.find("container ");
            // The new line may move the box's lines in memory, so `heading` must not be read after
            // it.
            if (at != std::string::npos && SameName(heading.substr(at + 10), policy.container))
                box.lines.push_back(kHolderMark + policy.search_policy);
        }

    double left_width = 0;
    for (Box &box : column) {
        // Measured only now because the holder's mark may have added a line, often the longest
        // one.
        Measure(box);
        left_width = std::max(left_width, box.width);
    }
    double y = kPad;
    for (Box &box : column) {
        box.x = kPad;
        box.y = y;
        // After the loop y lies one gap below the last box, which the height below takes off
        // again.
        y += box.height + kGap;
    }
    // A reference into the column, which must not grow from here on.
    const Box &object_drawn = column.back();
    // The groups start level with the object's box and are stacked downwards from there.
    double right_width = 0, group_y = object_drawn.y;
    const double group_x = kPad + left_width + 3 * kGap;
    for (Box &box : groups) {
        Measure(box);
        right_width = std::max(right_width, box.width);
        box.x = group_x;
        box.y = group_y;
        group_y += box.height + kGap / 2;
    }
    // The drawing ends below the lower of the two stacks. Without groups, group_y is still the top
    // of the object's box, so the column decides the height.
    const double height = std::max(y - kGap, group_y - kGap / 2) + kPad;
    const double width = group_x + (groups.empty() ? 0 : right_width) + kPad;

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(width) + "\" height=\"" +
                      Number(height) + "\" viewBox=\"0 0 " + Number(width) + " " + Number(height) +
                      "\" role=\"img\" aria-label=\"the walk of " + E(subject.object) + "\">\n";
    // The climb: each box joined to the container above it.
    for (size_t i = 1; i < column.size(); ++i) {
        // All boxes of the column share one left edge, so a fixed 24 to the right of it gives
        // straight vertical lines. Each runs from the top of a box to the bottom of the one above
        // it.
        const double x = column[i].x + 24;
        svg += "<line x1=\"" + Number(x) + "\" y1=\"" + Number(column[i].y) + "\" x2=\"" + Number(x) +
               "\" y2=\"" + Number(column[i - 1].y + column[i - 1].height) +
               "\" stroke=\"#666\" stroke-width=\"1.5\"/>\n";
    }
    // The groups, joined to the object.
    for (const Box &box : groups) {
        // The line leaves the object's right edge at the height of its heading, runs to one gap
        // left of the groups, turns down and enters the group at its heading. All groups share
        // that vertical part, so the lines look like one branching line.
        const double from_x = object_drawn.x + object_drawn.width, from_y = object_drawn.y + kLineHeight;
        svg += "<polyline points=\"" + Number(from_x) + "," + Number(from_y) + " " + Number(group_x - kGap) + "," +
               Number(from_y) + " " + Number(group_x - kGap) + "," + Number(box.y + kLineHeight) + " " +
               Number(group_x) + "," + Number(box.y + kLineHeight) +
               "\" fill=\"none\" stroke=\"#666\" stroke-width=\"1.5\"/>\n";
    }
    auto draw = [&](const Box &box) {
        svg += "<g class=\"place " + box.style + "\"><rect x=\"" + Number(box.x) + "\" y=\"" + Number(box.y) +
               "\" width=\"" + Number(box.width) + "\" height=\"" + Number(box.height) + "\" rx=\"5\" " +
               Fill(box.style) + "/>\n";
        // With n lines the last baseline lies at n * 16 below the top, and the box is n * 16 + 8
        // high, which leaves 8 below the text.
        double line_y = box.y + kLineHeight;
        bool first = true;
        for (const std::string &line : box.lines) {
            const bool win_line = line.rfind("FIRST ", 0) == 0;
            const bool holder_line = line.rfind(kHolderMark, 0) == 0;
            // A heading starts with its number, "container" or "the object", so it cannot be a win
            // line or a holder line as well. That keeps font-weight from being written twice on
            // one element, which XML does not allow.
            svg += "<text x=\"" + Number(box.x + kPad) + "\" y=\"" + Number(line_y) + "\"" +
                   (first ? " font-weight=\"bold\"" : "") + (win_line ? " fill=\"#8a5200\" font-weight=\"bold\"" : "") +
                   (holder_line ? " fill=\"#1f4fa8\" font-weight=\"bold\"" : "") + ">" + E(line) + "</text>\n";
            line_y += kLineHeight;
            first = false;
        }
        svg += "</g>\n";
    };
    // The boxes come after the lines because SVG paints in document order, so a box covers any
    // line that touches it.
    for (const Box &box : column) draw(box);
    for (const Box &box : groups) draw(box);
    return svg + "</svg>\n";
}

// ----------------------------------------------------------------- page

void SubjectHtml(std::string &html, const SubjectReport &subject)
{
    const std::string role = subject.role == "user" ? "User" : "Workstation";
    html += "<section class=\"subject\" id=\"" + E(subject.role) + "\">\n<h2>" + role + " " + Name(subject.object) +
            "</h2>\n";
    if (subject.check.Present())
        html += "<p>In the directory: yes.</p>\n";
    else
        html += "<p class=\"bad\">" + E(subject.check.Warning(subject.object)) + "</p>\n";
    // When the object's context gave an error there is nothing more to show. The section is closed
    // here, since the return skips the closing tag at the end.
    if (subject.check.context_code != 0) {
        html += "</section>\n";
        return;
    }

    const SearchPolicyInForce policy = SearchPolicyOf(subject);
    html += "<h3>Search policy (" + E(ScopeName(subject.scope)) + " scope)</h3>\n<table class=\"policy\">\n";
    html += "<tr><th>Order</th><td>" + E(OrderText(policy.order)) + " <span class=\"from\">(" +
            E(OrderBytes(policy.order_value)) + ")</span></td></tr>\n";
    html += "<tr><th>Ceiling</th><td>" +
            (NoCeiling(policy.ceiling) ? std::string("none: the climb runs to the top of the tree")
                                       : Name(policy.ceiling)) +
            "</td></tr>\n";
    // Holds finished markup with the problem text already escaped, so it is joined to the page as
    // it is.
    std::string source = !policy.discovered ? std::string("the cache")
                         : policy.problem.empty() ? std::string("discovered in the directory now, and cached")
                                                  : "discovered now: <span class=\"bad\">" + E(policy.problem) + "</span>";
    html += "<tr><th>Source</th><td>" + source + "</td></tr>\n";
    // Three cases: a known container with its search policy, known to have none so that the
    // defaults apply, or not known because the cache does not tell.
    std::string holder = policy.holder_known && !policy.container.empty()
                             ? Name(policy.container) + "<br><span class=\"from\">search policy " +
                                   Name(policy.search_policy) + "</span>"
                         : policy.holder_known ? std::string("no container: the defaults apply")
                                               : std::string("<span class=\"none\">not known from the cache</span>");
    // Replaces whatever was chosen above: when the directory now gives another search policy, the
    // cached one cannot be traced to a holder, so the row shows the order, ceiling and holder that
    // the directory gives now.
    if (policy.directory_differs)
        holder = "<span class=\"bad\">not known: the directory now gives another one</span>, which lookups take "
                 "once the cache is forgotten: order " +
                 E(OrderText(SearchOrderSteps(policy.directory_order))) + ", ceiling " +
                 (NoCeiling(policy.directory_ceiling) ? std::string("none") : Name(policy.directory_ceiling)) +
                 ", held by " +
                 (policy.directory_container.empty()
                      ? std::string("no container (the defaults)")
                      : Name(policy.directory_container) + " (" + Name(policy.directory_search_policy) + ")");
    html += "<tr><th>Held by</th><td>" + holder + "</td></tr>\n";
    html += "<tr><th>Registry key</th><td>" + Name(policy.registry_key) + "</td></tr>\n</table>\n";

    html += "<h3>Policies (packages of the class &quot;" + E(subject.package_class) + "&quot;)</h3>\n";
    if (subject.classes.empty()) {
        html += "<p class=\"none\">No package that reaches the object leads to a policy.</p>\n";
    } else {
        html += "<table class=\"summary\">\n<thead><tr><th>Policy class</th><th>First policy</th><th>Comes from</th>"
                "<th>All policies, in search order</th></tr></thead>\n<tbody>\n";
        // One row for each class. The first policy and the full list come from separate lookups,
        // so each cell tells its own result code when it has no name.
        for (const ClassLookups &lookups : subject.classes) {
            html += "<tr><td>" + E(lookups.policy_class) + "</td>";
            FoundName first;
            // Both branches write two cells, the second one empty when there is no policy;
            // otherwise the full list would slide under "Comes from".
            if (FirstFound(lookups.first, first))
                html += "<td class=\"win\">" + Name(first.name) + "</td><td>" + FromHtml(first.origin) + "</td>";
            else
                html += "<td class=\"none\">none (" + CodeHtml(lookups.first.result) + ")</td><td></td>";
            const std::vector<FoundName> all = FoundNames(lookups.all);
            if (all.empty()) {
                html += "<td class=\"none\">none (" + CodeHtml(lookups.all.result) + ")</td>";
            } else {
                html += "<td><ol>";
                for (const FoundName &found : all)
                    html += "<li>" + Name(found.name) + "<br>" + FromHtml(found.origin) + "</li>";
                html += "</ol></td>";
            }
            html += "</tr>\n";
        }
        html += "</tbody>\n</table>\n";
    }

    html += "<h3>Scheduled actions</h3>\n";
    const std::vector<FoundName> actions = FoundNames(subject.scheduled);
    if (actions.empty()) {
        html += "<p class=\"none\">none (" + CodeHtml(subject.scheduled.result) + ")</p>\n";
    } else {
        html += "<table class=\"actions\">\n<thead><tr><th>#</th><th>Scheduled action</th><th>Comes from</th></tr>"
                "</thead>\n<tbody>\n";
        uint32_t number = 0;
        // Incremented before it is printed, so the numbers start at 1.
        for (const FoundName &found : actions)
            html += "<tr><td>" + std::to_string(++number) + "</td><td>" + Name(found.name) + "</td><td>" +
                    FromHtml(found.origin) + "</td></tr>\n";
        html += "</tbody>\n</table>\n";
    }

    html += "<h3>Not applied, and why</h3>\n";
    if (subject.not_applied.empty()) {
        html += "<p class=\"none\">nothing: every reference met on the way was used</p>\n";
    } else {
        html += "<table class=\"not-applied\">\n<thead><tr><th>Not applied</th><th>Of</th><th>Why</th><th>Met at</th>"
                "</tr></thead>\n<tbody>\n";
        for (const NotApplied &entry : subject.not_applied) {
            // Only an entry of the policies list has a class to name; any list other than policies
            // and actions is shown as packages.
            const std::string of = entry.list == "policies" ? E(entry.policy_class)
                                   : entry.list == "actions" ? std::string("scheduled actions")
                                                             : std::string("packages");
            html += "<tr class=\"" + E(entry.kind) + "\"><td>" + Name(entry.name) + "</td><td>" + of + "</td><td>" +
                    E(entry.reason) + "</td><td>" + FromHtml(entry.origin) + "</td></tr>\n";
        }
        html += "</tbody>\n</table>\n";
    }

    html += "<h3>Places that failed</h3>\n";
    const std::vector<PlaceFailure> failures = FailuresOf(subject);
    if (failures.empty()) {
        html += "<p class=\"none\">none</p>\n";
    } else {
        html += "<table class=\"failures\">\n<thead><tr><th>Place</th><th>What failed</th><th>Code</th></tr></thead>\n"
                "<tbody>\n";
        for (const PlaceFailure &failure : failures)
            html += "<tr><td>" + E(KindWord(failure.kind)) + " " + Name(failure.place) + "</td><td>" +
                    E(failure.what) + "</td><td class=\"bad\">" + CodeHtml(failure.code) + "</td></tr>\n";
        html += "</tbody>\n</table>\n";
    }

    // The sample colours repeat those of Fill, in the same meaning.
    html += "<h3>The walk</h3>\n<p class=\"legend\"><span style=\"background:#fff3c4;border-color:#c27c00\">"
            "first policy of a class</span><span style=\"background:#e6f4e8;border-color:#3a7d44\">gave policies "
            "or actions</span><span style=\"background:#f3f3f3\">gave nothing</span><span "
            "style=\"background:#fdecea;border-color:#b3261e\">could not be read</span><span "
            "style=\"border-style:dashed\">not searched</span> Numbers: the order of the search.</p>\n";
    // WalkSvg returns markup whose texts are already escaped, so it goes in as it is.
    html += WalkSvg(subject);
    html += "</section>\n";
}

} // namespace

// Builds the whole page as one string. The report must hold at least one subject, since the title
// takes the first one's name; the title names at most two, but each subject gets its own section.
std::string ReportHtml(const Report &report)
{
    std::string title = "What applies to " + report.subjects.front().object;
    if (report.subjects.size() > 1) title += " and " + report.subjects[1].object;
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + E(title) +
                       "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n<h1>" + E(title) + "</h1>\n" +
                       "<p class=\"from\">qmutil report, " + E(DirectoryText(report.source)) + "; made " +
                       E(report.made_at) + " on " + E(report.host) + "</p>\n";
    // The assumption behind a what-if report stands above the summary, so that its results are not
    // read as the real state.
    if (!report.what_if.empty()) html += "<p class=\"bad\">" + E(report.what_if) + "</p>\n";
    html += "<table class=\"summary-top\" id=\"summary\">\n";
    for (const SummaryLine &line : SummaryOf(report))
        html += "<tr><th>" + E(line.label) + "</th><td>" + E(line.text) + "</td></tr>\n";
    html += "</table>\n";
    for (const SubjectReport &subject : report.subjects) SubjectHtml(html, subject);
    return html + "</body>\n</html>\n";
}

} // namespace qmtool
