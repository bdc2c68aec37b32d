// Directory files: JSON documents that add objects to a tree and fault
// rules. A document is checked whole before anything of it is published,
// so a malformed one leaves what was loaded before as it was.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "store.h"

using nlohmann::json;

namespace dirsim {

namespace {

thread_local std::string t_last_error;

// Thrown by the checks below with the place and what is wrong there.
struct LoadError {
    std::string text;
};

[[noreturn]] void Fail(const std::string &text)
{
    throw LoadError{text};
}

std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// Line and column (both from 1) of a byte offset in the text.
void LineAndColumn(const std::string &text, size_t offset, size_t &line, size_t &column)
{
    if (offset > text.size()) offset = text.size();
    line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    column = offset - line_start + 1;
}

// The parser's own reason, without its place (given as line and column).
std::string ParseReason(const char *what)
{
    std::string text(what);
    size_t column = text.find("column ");
    if (column != std::string::npos) {
        size_t colon = text.find(": ", column);
        if (colon != std::string::npos) return text.substr(colon + 2);
    }
    size_t bracket = text.find("] ");
    return bracket == std::string::npos ? text : text.substr(bracket + 2);
}

// Keys that a file may carry for its readers ("comment", or any key that
// begins with '_'), beside those of the format; attribute names excepted.
bool IsComment(const std::string &key)
{
    return key == "comment" || (!key.empty() && key[0] == '_');
}

WideString CheckedText(const json &node, const std::string &place)
{
    if (!node.is_string()) Fail(place + ": expected a string");
    WideString text = WideFromUtf8(node.get<std::string>());
    if (text.find(u'\0') != WideString::npos) Fail(place + ": a string holds a NUL");
    return text;
}

uint32_t CheckedNumber(const json &node, const std::string &place)
{
    if (node.is_number_unsigned()) {
        uint64_t n = node.get<uint64_t>();
        if (n > 0xFFFFFFFFull) Fail(place + ": number out of the 32-bit range");
        return static_cast<uint32_t>(n);
    }
    if (node.is_number_integer()) {
        int64_t n = node.get<int64_t>();
        if (n < -2147483648ll || n > 4294967295ll) Fail(place + ": number out of the 32-bit range");
        return static_cast<uint32_t>(n);
    }
    if (node.is_number_float()) Fail(place + ": number out of the 32-bit range or not whole");
    Fail(place + ": expected a number");
}

uint32_t CheckedCount(const json &node, const std::string &place)
{
    if (!node.is_number_unsigned() || node.get<uint64_t>() > 0xFFFFFFFFull)
        Fail(place + ": expected a number from 0 to 4294967295");
    return static_cast<uint32_t>(node.get<uint64_t>());
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> CheckedHex(const json &node, const std::string &place)
{
    if (!node.is_string()) Fail(place + ": expected a hex string");
    const std::string &hex = node.get_ref<const std::string &>();
    if (hex.size() % 2 != 0) Fail(place + ": bad hex (odd number of digits)");
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) Fail(place + ": bad hex digit");
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

Value CheckedPolicyReference(const json &node, const std::string &place)
{
    if (!node.is_object()) Fail(place + ": expected a policy reference object");
    Value value;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string &key = it.key();
        if (key == "flags") {
            value.number = CheckedNumber(it.value(), place + ", \"flags\"");
        } else if (key == "target" || key == "class") {
            bool target = key == "target";
            if (it.value().is_null()) continue;
            WideString text = CheckedText(it.value(), place + ", " + Quoted(key));
            (target ? value.has_target : value.has_class) = true;
            (target ? value.target : value.class_name) = std::move(text);
        } else if (!IsComment(key)) {
            Fail(place + ": unknown key " + Quoted(key) + " in a policy reference");
        }
    }
    return value;
}

Value CheckedValue(uint32_t syntax, const json &node, const std::string &place)
{
    Value value;
    switch (syntax) {
    case DIR_SYNTAX_NUMBER:
        value.number = CheckedNumber(node, place);
        break;
    case DIR_SYNTAX_COUNTED_BYTES:
        value.bytes = CheckedHex(node, place);
        break;
    case DIR_SYNTAX_POLICY_REFERENCE:
        value = CheckedPolicyReference(node, place);
        break;
    default:
        value.text = CheckedText(node, place);
        break;
    }
    return value;
}

bool IsPolicyReferenceForm(const json &node)
{
    return node.is_object() && !node.contains("syntax") && !node.contains("values");
}

// The syntax that a bare value (or array element) stands for.
uint32_t BareSyntax(const json &node, const std::string &place)
{
    if (node.is_string()) return DIR_SYNTAX_TEXT;
    if (node.is_number_integer()) return DIR_SYNTAX_NUMBER;
    if (IsPolicyReferenceForm(node)) return DIR_SYNTAX_POLICY_REFERENCE;
    Fail(place + ": value of the wrong form (expected a string, an integer, a policy "
                 "reference or { \"syntax\": N, \"values\": [...] })");
}

Attribute CheckedAttribute(const std::string &name, const json &node, const std::string &where)
{
    Attribute attribute;
    attribute.name = WideFromUtf8(name);
    const std::string place = where + ", attribute " + Quoted(name);
    if (attribute.name.empty()) Fail(where + ": an attribute without a name");
    if (attribute.name.size() > kMaxAttributeNameUnits)
        Fail(place + ": attribute name longer than 32 characters");
    if (attribute.name.find(u'\0') != WideString::npos) Fail(place + ": a name holds a NUL");
    attribute.folded = Fold(attribute.name);

    const json *values = nullptr;
    json single;
    if (node.is_object() && (node.contains("syntax") || node.contains("values"))) {
        for (auto it = node.begin(); it != node.end(); ++it)
            if (it.key() != "syntax" && it.key() != "values" && it.key() != "values_per_part" &&
                !IsComment(it.key()))
                Fail(place + ": unknown key " + Quoted(it.key()));
        if (!node.contains("syntax")) Fail(place + ": \"syntax\" missing");
        uint32_t syntax = CheckedCount(node["syntax"], place + ", \"syntax\"");
        if (syntax != DIR_SYNTAX_DIRECTORY_NAME && syntax != DIR_SYNTAX_TEXT &&
            syntax != DIR_SYNTAX_NUMBER && syntax != DIR_SYNTAX_COUNTED_BYTES &&
            syntax != DIR_SYNTAX_POLICY_REFERENCE)
            Fail(place + ": unknown syntax " + std::to_string(syntax));
        attribute.syntax = syntax;
        if (node.contains("values_per_part"))
            attribute.values_per_part =
                CheckedCount(node["values_per_part"], place + ", \"values_per_part\"");
        if (!node.contains("values")) Fail(place + ": \"values\" missing");
        values = &node["values"];
        if (!values->is_array()) Fail(place + ": \"values\" must be an array");
    } else if (node.is_array()) {
        if (node.empty())
            Fail(place + ": an empty bare array has no syntax; use { \"syntax\": N, \"values\": [] }");
        attribute.syntax = BareSyntax(node[0], place + ", value 0");
        values = &node;
    } else {
        attribute.syntax = BareSyntax(node, place);
        single = json::array({node});
        values = &single;
    }

    const bool bare_array = values == &node;
    for (size_t i = 0; i < values->size(); ++i) {
        const json &item = (*values)[i];
        const std::string value_place = place + ", value " + std::to_string(i);
        if (bare_array && i > 0 && BareSyntax(item, value_place) != attribute.syntax)
            Fail(value_place + ": value of the wrong form (a bare array mixes forms)");
        attribute.values.push_back(CheckedValue(attribute.syntax, item, value_place));
    }
    return attribute;
}

std::shared_ptr<const Object> CheckedObject(const json &node, size_t index)
{
    std::string where = "object " + std::to_string(index);
    if (!node.is_object()) Fail(where + ": expected an object");
    if (!node.contains("name")) Fail(where + ": \"name\" missing");
    auto object = std::make_shared<Object>();
    object->name = CheckedText(node["name"], where + ", \"name\"");
    where += " (" + Quoted(node["name"].get<std::string>()) + ")";
    if (object->name.empty()) Fail(where + ": empty name");
    if (object->name.size() > kMaxNameUnits) Fail(where + ": name longer than 256 characters");
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string &key = it.key();
        if (key == "name" || IsComment(key)) continue;
        if (key == "partition") {
            if (!it.value().is_boolean()) Fail(where + ", \"partition\": expected true or false");
            object->partition = it.value().get<bool>();
        } else if (key == "attributes") {
            if (!it.value().is_object()) Fail(where + ", \"attributes\": expected an object");
            for (auto a = it.value().begin(); a != it.value().end(); ++a) {
                Attribute attribute = CheckedAttribute(a.key(), a.value(), where);
                if (object->Find(attribute.folded))
                    Fail(where + ", attribute " + Quoted(a.key()) + ": given twice");
                object->attributes.push_back(std::move(attribute));
            }
        } else {
            Fail(where + ": unknown key " + Quoted(key));
        }
    }
    return object;
}

uint32_t OrdinalOfOperation(const std::string &name)
{
    static const struct {
        const char *name;
        uint32_t ordinal;
    } kOperations[] = {
        {"OpenDirectoryContext", DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT},
        {"CloseDirectoryContext", DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT},
        {"ReadContextSetting", DIR_ORDINAL_READ_CONTEXT_SETTING},
        {"WriteContextSetting", DIR_ORDINAL_WRITE_CONTEXT_SETTING},
        {"PrepareRequest", DIR_ORDINAL_PREPARE_REQUEST},
        {"AllocateTransferBuffer", DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER},
        {"ReleaseTransferBuffer", DIR_ORDINAL_RELEASE_TRANSFER_BUFFER},
        {"ReplyAttributeCount", DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT},
        {"NextReplyAttribute", DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE},
        {"RequestAttribute", DIR_ORDINAL_REQUEST_ATTRIBUTE},
        {"NextReplyValue", DIR_ORDINAL_NEXT_REPLY_VALUE},
        {"ReadEntry", DIR_ORDINAL_READ_ENTRY},
        {"NormalizeName", DIR_ORDINAL_NORMALIZE_NAME},
        {"NextValueSize", DIR_ORDINAL_NEXT_VALUE_SIZE},
        {"FindBoundingContainer", DIR_ORDINAL_FIND_BOUNDING_CONTAINER},
    };
    for (const auto &operation : kOperations)
        if (name == operation.name)
            return operation.ordinal;
    for (const auto &operation : kOperations)
        if (std::to_string(operation.ordinal) == name) return operation.ordinal;
    return 0;
}

bool IsOperationOrdinal(uint64_t ordinal)
{
    return ordinal <= 0xFFFFFFFFu && OrdinalOfOperation(std::to_string(ordinal)) != 0;
}

std::shared_ptr<FaultRule> CheckedFaultRule(const json &node, const std::string &where)
{
    if (!node.is_object()) Fail(where + ": expected a fault rule object");
    auto rule = std::make_shared<FaultRule>();
    bool has_operation = false, has_code = false;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string &key = it.key();
        const json &value = it.value();
        const std::string place = where + ", " + Quoted(key);
        if (key == "operation") {
            has_operation = true;
            if (value.is_string()) {
                const std::string &name = value.get_ref<const std::string &>();
                if (name == "*") {
                    rule->ordinal = 0;
                } else {
                    rule->ordinal = OrdinalOfOperation(name);
                    if (rule->ordinal == 0) Fail(place + ": unknown operation " + Quoted(name));
                }
            } else if (value.is_number_unsigned() && IsOperationOrdinal(value.get<uint64_t>())) {
                rule->ordinal = static_cast<uint32_t>(value.get<uint64_t>());
            } else {
                Fail(place + ": expected an operation name, \"*\" or an operation's ordinal");
            }
        } else if (key == "object") {
            rule->has_object = true;
            rule->object = Fold(CheckedText(value, place));
        } else if (key == "attribute") {
            rule->has_attribute = true;
            rule->attribute = Fold(CheckedText(value, place));
        } else if (key == "value") {
            rule->has_value = true;
            rule->value = CheckedCount(value, place);
        } else if (key == "code") {
            has_code = true;
            if (!value.is_number_integer() || value.get<int64_t>() < -2147483648ll ||
                value.get<int64_t>() > 2147483647ll || value.get<int64_t>() == 0)
                Fail(place + ": expected a non-zero 32-bit code");
            rule->code = static_cast<int32_t>(value.get<int64_t>());
        } else if (key == "skip") {
            rule->skip = CheckedCount(value, place);
        } else if (key == "count") {
            rule->count = CheckedCount(value, place);
        } else if (!IsComment(key)) {
            Fail(where + ": unknown key " + Quoted(key));
        }
    }
    if (!has_operation) Fail(where + ": \"operation\" missing");
    if (!has_code) Fail(where + ": \"code\" missing");
    return rule;
}

// A JSON object or array being parsed: the keys met so far in an object
// (attribute names folded, since they are found without regard to case),
// the current key, the index of the current element in an array.
struct Frame {
    bool array = false;
    bool attributes = false; // an object's "attributes"
    size_t index = 0;
    std::string key;
    std::vector<std::string> keys;
    std::string name; // an element of "objects": its "name", once met
};

std::string FoldedUtf8(const std::string &text)
{
    std::string folded = text;
    for (char &c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

// Where a key of the innermost object lies, in the words of the messages
// of the checks: the object and attribute, the fault rule, else the keys.
std::string PlaceOfKey(const std::vector<Frame> &frames)
{
    std::string place;
    size_t next = 0; // the first frame whose key or index the place does not yet name
    if (frames.size() >= 3 && frames[0].key == "objects" && frames[1].array) {
        place = "object " + std::to_string(frames[1].index);
        if (!frames[2].name.empty()) place += " (" + Quoted(frames[2].name) + ")";
        next = 2;
        if (frames.size() >= 4 && frames[3].attributes) {
            next = 3;
            if (frames.size() >= 5) {
                place += ", attribute " + Quoted(frames[3].key);
                next = 4;
            }
        }
    } else if (frames.size() >= 3 && frames[0].key == "faults" && frames[1].array) {
        place = "fault " + std::to_string(frames[1].index);
        next = 2;
    }
    for (size_t i = next; i + 1 < frames.size(); ++i) {
        if (!place.empty()) place += ", ";
        place += frames[i].array ? "value " + std::to_string(frames[i].index) : Quoted(frames[i].key);
    }
    return place;
}

// Parses the text. Each element of the top-level "objects" array is
// checked as soon as it is parsed and then dropped from the tree being
// built, so that a large document never stands whole in memory as JSON:
// the checked objects go to `objects`. A key given twice in one object is
// refused (the parser would keep the last one).
json Parsed(const std::string &text, const std::string &source,
            std::vector<std::shared_ptr<const Object>> *objects = nullptr)
{
    std::vector<Frame> frames;
    size_t index = 0;
    auto take_objects = [&](int depth, json::parse_event_t event, json &parsed) {
        using Event = json::parse_event_t;
        const size_t level = static_cast<size_t>(depth);
        if (event == Event::key) {
            Frame &frame = frames.back();
            const std::string &key = parsed.get_ref<const std::string &>();
            std::string compared = frame.attributes ? FoldedUtf8(key) : key;
            for (const std::string &seen : frame.keys)
                if (seen == compared) {
                    frame.key = key;
                    std::string place = PlaceOfKey(frames);
                    if (frame.attributes) Fail(source + ": " + place + ", attribute " + Quoted(key) + ": given twice");
                    Fail(source + ": " + (place.empty() ? "" : place + ": ") + "key " + Quoted(key) + " given twice");
                }
            frame.keys.push_back(std::move(compared));
            frame.key = key;
            return true;
        }
        if (event == Event::object_start || event == Event::array_start) {
            Frame frame;
            frame.array = event == Event::array_start;
            frame.attributes = !frame.array && frames.size() == 3 && frames[0].key == "objects" &&
                               frames[1].array && frames[2].key == "attributes";
            frames.push_back(std::move(frame));
            return true;
        }
        // A value, or the end of an object or array.
        if (event == Event::value && level == 3 && frames.size() == 3 && frames[0].key == "objects" &&
            frames[1].array && frames[2].key == "name" && parsed.is_string())
            frames[2].name = parsed.get<std::string>();
        const bool ended = event == Event::object_end || event == Event::array_end;
        if (ended && !frames.empty()) frames.pop_back();
        const bool element_of_objects = objects && level == 2 && frames.size() == 2 &&
                                        frames[0].key == "objects" && frames[1].array;
        if (!frames.empty() && frames.back().array) ++frames.back().index;
        if (!element_of_objects) return true;
        try {
            objects->push_back(CheckedObject(parsed, index++));
        } catch (LoadError &error) {
            error.text = source + ": " + error.text;
            throw;
        }
        return false;
    };
    try {
        return json::parse(text, take_objects);
    } catch (const json::parse_error &error) {
        size_t line = 0, column = 0;
        LineAndColumn(text, error.byte == 0 ? 0 : error.byte - 1, line, column);
        Fail(source + ": line " + std::to_string(line) + ", column " + std::to_string(column) +
             ": " + ParseReason(error.what()));
    }
}

Document CheckedDocument(const std::string &text, const std::string &source)
{
    Document document;
    document.source = source;
    json root = Parsed(text, source, &document.objects);
    if (!root.is_object()) Fail(source + ": the document must be a JSON object");
    bool has_tree = false;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string &key = it.key();
        const json &value = it.value();
        if (key == "tree") {
            has_tree = true;
            document.tree = CheckedText(value, source + ": \"tree\"");
            if (document.tree.empty() || document.tree.size() > kMaxNameUnits)
                Fail(source + ": \"tree\": a tree name of 1 to 256 characters");
        } else if (key == "max_values_per_part") {
            document.has_max_values_per_part = true;
            document.max_values_per_part = CheckedCount(value, source + ": \"max_values_per_part\"");
        } else if (key == "objects") {
            // Its elements were checked while the text was parsed.
            if (!value.is_array()) Fail(source + ": \"objects\" must be an array");
        } else if (key == "faults") {
            if (!value.is_array()) Fail(source + ": \"faults\" must be an array");
            for (size_t i = 0; i < value.size(); ++i)
                document.faults.push_back(
                    CheckedFaultRule(value[i], source + ": fault " + std::to_string(i)));
        } else if (!IsComment(key)) {
            Fail(source + ": unknown key " + Quoted(key));
        }
    }
    if (!has_tree) Fail(source + ": \"tree\" missing");
    return document;
}

// Hands the document to the store; its fault rules count from here on.
void Publish(const Document &document)
{
    std::string text;
    if (CurrentStore().Load(document, text) != 0) Fail(text);
    AddFaultRules(document.faults);
    g_loaded_once.store(true);
}

// A file of more bytes than this is refused before it is read: the
// setting QM_DIRECTORY_MAX_BYTES, else DirSimSetMaxFileBytes, else 1 GiB.
constexpr uint64_t kDefaultMaxFileBytes = uint64_t(1) << 30;
std::atomic<uint64_t> g_max_file_bytes{0}; // 0: the setting's or the default

// The limit in force: true and the limit, else false with the reason.
bool MaxFileBytes(uint64_t &limit, std::string &problem)
{
    limit = g_max_file_bytes.load(std::memory_order_relaxed);
    if (limit != 0) return true;
    limit = kDefaultMaxFileBytes;
    const char *setting = std::getenv("QM_DIRECTORY_MAX_BYTES");
    if (!setting || !*setting) return true;
    uint64_t n = 0;
    for (const char *c = setting; *c; ++c) {
        if (*c < '0' || *c > '9' || n > (UINT64_MAX - 9) / 10) {
            problem = std::string("QM_DIRECTORY_MAX_BYTES: expected a number of bytes from 1, not ") +
                      Quoted(setting);
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (n == 0) {
        problem = "QM_DIRECTORY_MAX_BYTES: expected a number of bytes from 1, not \"0\"";
        return false;
    }
    limit = n;
    return true;
}

std::string OutOfMemory(const std::string &source)
{
    return "out of memory while loading " + source;
}

int32_t Load(const std::string &text, const std::string &source)
{
    try {
        Publish(CheckedDocument(text, source));
        return 0;
    } catch (const LoadError &error) {
        SetLastError(error.text);
    } catch (const std::bad_alloc &) {
        SetLastError(OutOfMemory(source));
        return DIRSIM_ERR_OUT_OF_MEMORY;
    } catch (const std::exception &error) {
        SetLastError(source + ": " + error.what());
    }
    return DIRSIM_ERR_LOAD;
}

#if defined(_WIN32)
using FileStatus = struct _stat64;
int StatusOfFile(std::FILE *file, FileStatus &status)
{
    return _fstat64(_fileno(file), &status);
}
int StatusOfPath(const char *path, FileStatus &status)
{
    return _stat64(path, &status);
}
#else
using FileStatus = struct stat;
int StatusOfFile(std::FILE *file, FileStatus &status)
{
    return fstat(fileno(file), &status);
}
int StatusOfPath(const char *path, FileStatus &status)
{
    return stat(path, &status);
}
#endif

// The text of a file: 0, else DIRSIM_ERR_LOAD (or DIRSIM_ERR_OUT_OF_MEMORY)
// with the last error set. Only a regular file of at most the limit's
// bytes is read: a device, a pipe or a folder is refused before it is
// opened (opening a pipe would wait for a writer), and the size is
// checked on the opened file too, and again while reading in case the
// file grows.
int32_t ReadFileText(const char *path, std::string &text)
{
    if (!path) {
        SetLastError("DirSimLoadFile: no path");
        return DIRSIM_ERR_LOAD;
    }
    const std::string source(path);
    uint64_t limit = 0;
    std::string problem;
    if (!MaxFileBytes(limit, problem)) {
        SetLastError(source + ": " + problem);
        return DIRSIM_ERR_LOAD;
    }
    const std::string too_large =
        source + ": larger than the limit of " + std::to_string(limit) +
        " bytes for a directory file (QM_DIRECTORY_MAX_BYTES)";
    FileStatus status{};
    if (StatusOfPath(path, status) != 0) {
        SetLastError(source + ": cannot open the file (" + std::strerror(errno) + ")");
        return DIRSIM_ERR_LOAD;
    }
    if ((status.st_mode & S_IFMT) != S_IFREG) {
        SetLastError(source + ": not a regular file");
        return DIRSIM_ERR_LOAD;
    }
    std::FILE *file = std::fopen(path, "rb");
    if (!file) {
        SetLastError(source + ": cannot open the file (" + std::strerror(errno) + ")");
        return DIRSIM_ERR_LOAD;
    }
    struct Closer {
        std::FILE *file;
        ~Closer() { std::fclose(file); }
    } closer{file};
    if (StatusOfFile(file, status) != 0 || (status.st_mode & S_IFMT) != S_IFREG) {
        SetLastError(source + ": not a regular file");
        return DIRSIM_ERR_LOAD;
    }
    const uint64_t size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    if (size > limit) {
        SetLastError(too_large);
        return DIRSIM_ERR_LOAD;
    }
    try {
        text.clear();
        text.resize(static_cast<size_t>(size));
        size_t got = 0;
        while (got < text.size()) {
            const size_t n = std::fread(&text[got], 1, text.size() - got, file);
            if (n == 0) break;
            got += n;
        }
        if (std::ferror(file)) {
            SetLastError(source + ": cannot read the file");
            return DIRSIM_ERR_LOAD;
        }
        text.resize(got);
        // A file that grew since its size was taken: read on, up to the limit.
        char chunk[65536];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            if (text.size() + n > limit) {
                SetLastError(too_large);
                return DIRSIM_ERR_LOAD;
            }
            text.append(chunk, n);
        }
        if (std::ferror(file)) {
            SetLastError(source + ": cannot read the file");
            return DIRSIM_ERR_LOAD;
        }
    } catch (const std::bad_alloc &) {
        text = std::string();
        SetLastError(OutOfMemory(source));
        return DIRSIM_ERR_OUT_OF_MEMORY;
    }
    return 0;
}

int32_t LoadFile(const char *path)
{
    try {
        std::string text;
        const int32_t read = ReadFileText(path, text);
        if (read != 0) return read;
        return Load(text, path);
    } catch (...) {
        SetLastError(OutOfMemory(path ? path : "a directory file"));
        return DIRSIM_ERR_OUT_OF_MEMORY;
    }
}

} // namespace

bool ReadDocumentFile(const char *path, Document &document)
{
    try {
        std::string text;
        if (ReadFileText(path, text) != 0) return false;
        document = CheckedDocument(text, path);
        return true;
    } catch (const LoadError &error) {
        SetLastError(error.text);
    } catch (const std::bad_alloc &) {
        SetLastError(OutOfMemory(path));
    } catch (const std::exception &error) {
        SetLastError(std::string(path) + ": " + error.what());
    }
    return false;
}

bool AttributeFromJson(const std::string &text, Attribute &attribute)
{
    json node = json::parse(text, nullptr, false);
    if (node.is_discarded() || !node.is_object()) return false;
    try {
        attribute = Attribute();
        attribute.name = CheckedText(node.at("name"), "name");
        if (attribute.name.empty() || attribute.name.size() > kMaxAttributeNameUnits) return false;
        attribute.folded = Fold(attribute.name);
        attribute.syntax = CheckedCount(node.at("syntax"), "syntax");
        if (attribute.syntax != DIR_SYNTAX_DIRECTORY_NAME && attribute.syntax != DIR_SYNTAX_TEXT &&
            attribute.syntax != DIR_SYNTAX_NUMBER && attribute.syntax != DIR_SYNTAX_COUNTED_BYTES &&
            attribute.syntax != DIR_SYNTAX_POLICY_REFERENCE)
            return false;
        if (node.contains("values_per_part"))
            attribute.values_per_part = CheckedCount(node["values_per_part"], "values_per_part");
    } catch (const LoadError &) {
        return false;
    } catch (const json::exception &) {
        return false;
    }
    const json *values = node.contains("values") ? &node["values"] : nullptr;
    if (!values || !values->is_array()) return false;
    for (const json &item : *values) {
        try {
            attribute.values.push_back(CheckedValue(attribute.syntax, item, "value"));
        } catch (const LoadError &) {
            Value failed;
            failed.error = DIRSIM_ERR_BAD_VALUE;
            attribute.values.push_back(std::move(failed));
        }
    }
    return true;
}

std::string AttributeToJson(const Attribute &attribute)
{
    static const char kDigits[] = "0123456789abcdef";
    json node = json::object();
    node["name"] = Utf8FromWide(attribute.name);
    node["syntax"] = attribute.syntax;
    json values = json::array();
    for (const Value &value : attribute.values) {
        switch (attribute.syntax) {
        case DIR_SYNTAX_NUMBER:
            values.push_back(value.number);
            break;
        case DIR_SYNTAX_COUNTED_BYTES: {
            std::string hex;
            for (uint8_t byte : value.bytes) {
                hex.push_back(kDigits[byte >> 4]);
                hex.push_back(kDigits[byte & 15]);
            }
            values.push_back(hex);
            break;
        }
        case DIR_SYNTAX_POLICY_REFERENCE: {
            json reference = json::object();
            reference["flags"] = value.number;
            reference["target"] = value.has_target ? json(Utf8FromWide(value.target)) : json(nullptr);
            reference["class"] = value.has_class ? json(Utf8FromWide(value.class_name)) : json(nullptr);
            values.push_back(std::move(reference));
            break;
        }
        default:
            values.push_back(Utf8FromWide(value.text));
            break;
        }
    }
    node["values"] = std::move(values);
    if (attribute.values_per_part != 0) node["values_per_part"] = attribute.values_per_part;
    return node.dump();
}

void SetLastError(const std::string &text)
{
    try {
        t_last_error = text;
    } catch (...) {
        t_last_error.clear();
    }
}

void LoadEnvironmentOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_loaded_once.load()) return;
        const char *list = std::getenv("QM_DIRECTORY");
        if (!list || !*list) return;
        // The LDAP URIs chose the store; the files go into it.
        std::vector<std::string> uris, paths;
        SplitDirectoryList(list, uris, paths);
        for (const std::string &path : paths)
            if (LoadFile(path.c_str()) != 0)
                std::fprintf(stderr, "dirwin32: QM_DIRECTORY: %s\n", t_last_error.c_str());
    });
}

} // namespace dirsim

extern "C" int32_t DirSimLoadFile(const char *path)
{
    return dirsim::LoadFile(path);
}

extern "C" int32_t DirSimLoadJson(const char *text, size_t length)
{
    if (!text) {
        dirsim::SetLastError("DirSimLoadJson: no text");
        return DIRSIM_ERR_LOAD;
    }
    try {
        return dirsim::Load(std::string(text, length), "JSON text");
    } catch (...) {
        dirsim::SetLastError(dirsim::OutOfMemory("JSON text"));
        return DIRSIM_ERR_OUT_OF_MEMORY;
    }
}

extern "C" void DirSimSetMaxFileBytes(uint64_t bytes)
{
    dirsim::g_max_file_bytes.store(bytes, std::memory_order_relaxed);
}

extern "C" int32_t DirSimAddFault(const char *rule_json)
{
    if (!rule_json) {
        dirsim::SetLastError("DirSimAddFault: no rule");
        return DIRSIM_ERR_LOAD;
    }
    try {
        std::string text(rule_json);
        auto rule = dirsim::CheckedFaultRule(dirsim::Parsed(text, "fault rule"), "fault rule");
        dirsim::AddFaultRules({rule});
        return 0;
    } catch (const dirsim::LoadError &error) {
        dirsim::SetLastError(error.text);
    } catch (...) {
        dirsim::SetLastError("DirSimAddFault: out of memory");
    }
    return DIRSIM_ERR_LOAD;
}

extern "C" const char *DirSimLastError(void)
{
    return dirsim::t_last_error.c_str();
}
