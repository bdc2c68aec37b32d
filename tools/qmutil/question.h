// Warnings that the question looks wrong: the lookup answered, but what it
// was asked about is not what the directory holds. An object that is not in
// the directory, a class that no "DM:Policy" reference of the directory has
// (with the nearest classes it does have), a --ceiling that is no container
// of the object. Each is a warning in the text and the JSON and makes the
// exit status 3; --strict makes it 1.
#ifndef QMUTIL_QUESTION_H
#define QMUTIL_QUESTION_H

#include <string>
#include <vector>

#include "tool.h"

namespace qmtool {

struct QuestionWarning {
    std::string kind;    // "object-not-in-directory", "unknown-class", "ceiling-not-a-container"
    std::string message; // the text after "warning: "
    std::vector<std::string> nearest; // unknown-class: the nearest classes the directory has
};

class QuestionCheck {
public:
    QuestionCheck(const ParsedArguments &arguments, const DirectorySource &source)
        : source_(source), strict_(arguments.Has("--strict"))
    {
    }

    // The object's check (ObjectCheck) found it absent.
    void Object(const ObjectCheck &check, const std::string &object);
    // --ceiling NAME, when given: a container of the object (or "[Root]")?
    void Ceiling(const ParsedArguments &arguments, const std::string &object);
    // A class the lookup was asked to follow or find (`what`: "--policy-class"),
    // checked against the classes of the directory's references.
    void Class(const std::string &what, const std::string &cls);

    const std::vector<QuestionWarning> &Warnings() const { return warnings_; }
    // Every warning's text line, "warning: ...\n" each.
    std::string Text() const;
    // Those since `from` (the index into Warnings()).
    std::string TextFrom(size_t from) const;
    // The member "warnings": [{"kind", "message", "nearest"}] and "strict".
    void Write(Json &json) const;
    // The exit status: `status` when nothing looks wrong, else 3, or 1 with
    // --strict. A failure of the directory (status 1 with a code that is no
    // "nothing found") stays 1.
    int Status(int status, int32_t result) const;

private:
    const DirectorySource &source_;
    bool strict_;
    bool classes_read_ = false;
    std::vector<std::string> classes_;
    std::vector<QuestionWarning> warnings_;
};

// The classes of the "DM:Policy" references of the directory the command
// reads: the files' objects, or what the server serves of the tree
// (DirSimExportDirectory). Empty when they cannot be read.
std::vector<std::string> DirectoryReferenceClasses(const DirectorySource &source);

} // namespace qmtool

#endif
