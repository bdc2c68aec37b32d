// Warnings that the question looks wrong (question.h).
#include "question.h"

#include <algorithm>

#include "qmcommon/ascii.h"

namespace qmtool {

namespace {

std::string Folded(const std::string &text)
{
    return qmcommon::FoldedAscii(text);
}

// The edit distance of two texts, A-Z folded.
size_t Distance(const std::string &left, const std::string &right)
{
    const std::string a = Folded(left), b = Folded(right);
    // One row of the edit-distance table is enough: before round i, row[j] is the distance between
    // the first i-1 characters of a and the first j of b. Comparing "ab" with "b", the row goes
    // from 0 1 to 1 1 and then to 2 1, so the distance is 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] has to be kept before it is overwritten, because it is the diagonal
            // neighbour of the next column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

constexpr size_t kNearestShown = 3;

} // namespace

void QuestionCheck::Object(const ObjectCheck &check, const std::string &object)
{
    // A directory that gave no answer is neither present nor absent, so it brings no warning here.
    if (!check.Absent()) return;
    warnings_.push_back({"object-not-in-directory", check.Warning(object), {}});
}

void QuestionCheck::Ceiling(const ParsedArguments &arguments, const std::string &object)
{
    if (!arguments.Has("--ceiling")) return;
    const std::string ceiling = arguments.Value("--ceiling");
    if (qmcommon::EqualFoldedAscii(ceiling, std::string("[Root]"))) return;
    // The containers the climb reaches: the object's parents, and the
    // object itself when it is no leaf (the climb starts there).
    const bool leaf = object.size() >= 3 && qmcommon::StartsWithFoldedAscii(object, 0, "CN=");
    // For "CN=WS1.OU=Lab.O=Org" the loop tries "OU=Lab.O=Org" and then "O=Org". A name without the
    // "CN=" prefix is tried whole first. A leaf without a dot has no parent, so the loop is
    // skipped and the warning is given.
    std::string place = leaf ? "" : object;
    size_t dot = object.find('.');
    if (leaf && dot != std::string::npos) place = object.substr(dot + 1);
    while (!place.empty()) {
        if (qmcommon::EqualFoldedAscii(place, ceiling)) return;
        dot = place.find('.');
        place = dot == std::string::npos ? "" : place.substr(dot + 1);
    }
    warnings_.push_back({"ceiling-not-a-container",
                         "--ceiling " + ceiling + " is no container of " + object +
                             ": the climb never meets it and searches to the top",
                         {}});
}

void QuestionCheck::Class(const std::string &what, const std::string &cls)
{
    // The flag is kept apart from the list so that an empty answer is remembered too and the
    // directory is not read again for the next class.
    if (!classes_read_) {
        classes_ = DirectoryReferenceClasses(source_);
        classes_read_ = true;
    }
    if (classes_.empty()) return; // the directory's classes are not known
    for (const std::string &known : classes_)
        if (qmcommon::EqualFoldedAscii(known, cls)) return;
    std::vector<std::string> nearest = classes_;
    // The stable sort leaves classes at the same distance in the order the directory gave them, so
    // the suggestions do not change from run to run for the same list.
    std::stable_sort(nearest.begin(), nearest.end(), [&](const std::string &a, const std::string &b) {
        return Distance(a, cls) < Distance(b, cls);
    });
    if (nearest.size() > kNearestShown) nearest.resize(kNearestShown);
    std::string listed;
    for (const std::string &name : nearest) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
    warnings_.push_back({"unknown-class",
                         what + " \"" + cls + "\": no \"DM:Policy\" reference of the directory has this class "
                             "(the nearest it has: " + listed + ")",
                         nearest});
}

std::string QuestionCheck::Text() const
{
    return TextFrom(0);
}

std::string QuestionCheck::TextFrom(size_t from) const
{
    std::string text;
    for (size_t i = from; i < warnings_.size(); ++i) text += "warning: " + warnings_[i].message + "\n";
    return text;
}

void QuestionCheck::Write(Json &json) const
{
    Json &list = json["warnings"] = Json::array();
    for (const QuestionWarning &warning : warnings_) {
        Json one = {{"kind", warning.kind}, {"message", warning.message}};
        if (warning.kind == "unknown-class") one["nearest"] = warning.nearest;
        list.push_back(std::move(one));
    }
    json["strict"] = strict_;
}

int QuestionCheck::Status(int status, int32_t result) const
{
    if (warnings_.empty()) return status;
    // These codes mean that the directory did answer. With a warning pending, status 1 and one of
    // them gives 3, or 1 under --strict, while status 1 with another code remains a plain failure.
    const bool answered = result == QM_ERROR_SUCCESS || result == QM_ERROR_FILE_NOT_FOUND ||
                          result == DIR_ERR_NO_SUCH_OBJECT || result == DIR_ERR_NO_SUCH_ATTRIBUTE;
    if (status == kExitFailure && !answered) return kExitFailure;
    return strict_ ? kExitFailure : kExitQuestion;
}

} // namespace qmtool
