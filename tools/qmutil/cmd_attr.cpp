// qmutil attr OBJECT ATTRIBUTE [--all]: reads an attribute with
// QMGetAttributeValue and prints its values by syntax; with --info, counts
// its values and their bytes with QMGetAttributeValueInfo.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cause.h"
#include "commands.h"
#include "dirsim.h"
#include "tool.h"

namespace qmtool {

namespace {

// Reads one attribute of a directory object and turns the raw area that the library fills into
// printable values. RunAttr checks the whole command line first, then either hands over to RunInfo
// or probes the attribute with ProbeAttribute, makes the library read and passes the area to
// TakeValues. TakeValues picks a walker by syntax and collects the results in a ShownArea, which
// PrintShownArea or WriteShownArea puts out. The walkers depend on the area being zeroed before
// the read, because zeroes mark the end when the number of values is unknown.
constexpr uint32_t kDefaultAreaBytes = 65536;

const Option kAllValuesOption = {
    .name = "--all",
    .help = "read every value, packed one behind the other (without it: the first value only)",
};

const Option kSyntaxOption = {
    .name = "--syntax",
    .value = ValueKind::Number,
    .value_name = "N",
    .help = "print the area as syntax N (1 directory name, 2 text, 8 number, 9 counted bytes, 15 "
            "policy reference); without it the syntax comes from a first read of the attribute "
            "through the directory client, which also counts the values",
};

const Option kAreaSizeOption = {
    .name = "--size",
    .value = ValueKind::Number,
    .value_name = "BYTES",
    .help = "the size of the area handed to the library (default 65536); a small one shows the 122 "
            "of a value that does not fit",
};

const Option kInfoOption = {
    .name = "--info",
    .help = "count the values and add up their sizes as the directory gives them "
            "(QMGetAttributeValueInfo) instead of reading them; takes none of --all, --syntax, --size",
};

// The default text does double duty: RunAttr compares the returned name with "unknown syntax" to
// reject a --syntax number such as 3. Rewording it here alone would let every number through.
const char *SyntaxName(uint32_t syntax)
{
    switch (syntax) {
    case DIR_SYNTAX_DIRECTORY_NAME: return "directory name";
    case DIR_SYNTAX_TEXT: return "text";
    case DIR_SYNTAX_NUMBER: return "number";
    case DIR_SYNTAX_COUNTED_BYTES: return "counted bytes";
    case DIR_SYNTAX_POLICY_REFERENCE: return "policy reference";
    default: return "unknown syntax";
    }
}

// What a first read through the directory client tells of the attribute.
struct AttributeShape {
    // Set only by a probe that read the attribute. With --syntax it stays false although `syntax`
    // is filled, so it vouches for `value_count` as well as for the syntax.
    bool known = false;
    uint32_t syntax = 0;
    uint32_t value_count = 0;
};

// Reads the attribute once through the directory client to learn its syntax and count its values.
// No failure is reported: when nothing could be read, `known` stays false and RunAttr shows plain
// bytes. When a later round fails, the loop ends and what was gathered so far is returned.
AttributeShape ProbeAttribute(DirContext context, const WideText &object, const WideText &attribute)
{
    AttributeShape shape;
    DirBuffer reply = 0, request = 0;
    if (AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply) != 0) return shape;
    // From here on two buffers are owned. If the second cannot be had, the first has to be given
    // back before returning.
    if (AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request) != 0) {
        ReleaseTransferBuffer(reply);
        return shape;
    }
    PrepareRequest(context, DIR_REQUEST_READ, request);
    RequestAttribute(context, request, attribute.c_str());
    // ReadEntry gets the address of this handle and updates it. The same variable must go into
    // each round, since it carries the position in a reply that comes in several parts.
    int32_t iteration = DIR_ITERATION_START;
    for (;;) {
        if (ReadEntry(context, object.c_str(), DIR_INFO_NAMES_AND_VALUES, 0, request, &iteration,
                      reply) != 0)
            break;
        QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
        uint32_t count = 0, syntax = 0;
        if (NextReplyAttribute(context, reply, name, &count, &syntax) != 0) break;
        shape.known = true;
        shape.syntax = syntax;
        // Added up rather than assigned, because each round counts only the values of its own
        // reply: rounds of 40 and 12 values give 52.
        shape.value_count += count;
        // A handle that is back at its start value means that no further part is waiting. Another
        // ReadEntry would begin the same read again and count the values twice.
        if (iteration == DIR_ITERATION_START) break;
    }
    // All ways out of the loop are breaks, so both buffers are released here whether the read
    // succeeded or not.
    ReleaseTransferBuffer(request);
    ReleaseTransferBuffer(reply);
    return shape;
}

// Puts four bytes together with the lowest first, so 78 56 34 12 gives 0x12345678 on a machine of
// either byte order and at an unaligned address. The caller must have checked that four bytes are
// there. The casts come before the shifts so that a high top byte is not shifted into the sign of
// an int.
uint32_t ReadNumber(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

std::string NumberText(uint32_t value)
{
    // The longest result is ten decimal digits, " (0x", eight hex digits and ")", 23 characters
    // and the NUL. The value 255 gives "255 (0x000000FF)".
    char text[40];
    std::snprintf(text, sizeof(text), "%u (0x%08X)", value, value);
    return text;
}

// The wide string at `offset`, bounded by the area; `next` receives the
// offset behind its NUL (or the area's end).
std::string WideAt(const std::vector<uint8_t> &area, size_t offset, size_t *next = nullptr)
{
    WideText text;
    size_t at = offset;
    bool terminated = false;
    // A unit needs two bytes, so a single byte left at the end of an area of odd size is not read.
    // In 5 bytes the units at 0 and 2 are taken and the loop stops at 4.
    while (at + 1 < area.size()) {
        QMWCHAR unit = static_cast<QMWCHAR>(area[at] | (area[at + 1] << 8));
        at += 2;
        if (unit == 0) {
            terminated = true;
            break;
        }
        text.push_back(unit);
    }
    // Without a NUL the offset is the size of the area and not `at`, which may be one byte short
    // of it. A caller that goes on from there is then certain to stop.
    if (next) *next = terminated ? at : area.size();
    return Utf8FromWide(text);
}

// What the area holds, as the tool shows it: the values one by one, or, where
// the area cannot be taken apart by syntax, its bytes.
struct ShownValue {
    // Decides which of the fields below carry the value; the others keep their defaults. TakeNames
    // leaves it alone and relies on Text being the default.
    enum class Kind { Text, Number, Bytes, Reference } kind = Kind::Text;
    // Counted from 1, as printed in the brackets before the value.
    uint32_t index = 0;
    std::string text;           // Text
    uint32_t number = 0;        // Number; the flags of a Reference
    std::vector<uint8_t> bytes; // Bytes
    std::string target, class_name; // Reference
    // Whether the pointer in the reference was non-null. The text alone cannot tell, since a null
    // pointer is shown as "(none)", and JSON writes null for it instead.
    bool has_target = false, has_class = false;
};

struct ShownArea {
    bool no_values = false;  // the attribute is there without values
    bool as_bytes = false;   // shown as the area's bytes
    std::vector<uint8_t> used; // the area up to its last non-zero byte
    std::vector<size_t> pointers; // where `used` shows a pointer into the area as its offset
    std::vector<ShownValue> values;
};

void TakeAreaBytes(const std::vector<uint8_t> &area, ShownArea &shown)
{
    // Cuts the zeroes off the end, so the untouched rest of a large area is not printed. The bytes
    // 01 00 02 00 00 00 leave `used` at 3. Zeroes that belong to the end of a value go as well,
    // and an area of zeroes only leaves nothing while `as_bytes` is still set.
    size_t used = area.size();
    while (used > 0 && area[used - 1] == 0) --used;
    shown.as_bytes = true;
    shown.used.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(used));
}

// A policy reference written at the start of the area: its pointers are
// followed only where they point into the area.
void TakePolicyReference(const std::vector<uint8_t> &area, ShownArea &shown)
{
    // An area smaller than the structure cannot hold its pointers, so it is shown as bytes and the
    // copy below never reads past the end.
    if (area.size() < sizeof(DirPolicyReference)) {
        TakeAreaBytes(area, shown);
        return;
    }
    DirPolicyReference reference;
    // Copied out because the vector holds bytes and promises no alignment for the structure's
    // members. The pointers in the copy still point to where the library put the texts.
    std::memcpy(&reference, area.data(), sizeof(reference));
    // Gives one of three results: "(none)" for null, "(outside the area)" for an address
    // elsewhere, or the text itself. Only null clears `present`, so a pointer to elsewhere still
    // counts as there.
    auto text_of = [&](const QMWCHAR *pointer, bool &present) -> std::string {
        present = pointer != nullptr;
        if (pointer == nullptr) return "(none)";
        const uint8_t *at = reinterpret_cast<const uint8_t *>(pointer);
        if (at < area.data() || at >= area.data() + area.size()) return "(outside the area)";
        // The range check above makes this difference a valid offset. WideAt stops at the area's
        // end, so a text without a NUL near the end cannot run out of it.
        return WideAt(area, static_cast<size_t>(at - area.data()));
    };
    ShownValue value;
    value.kind = ShownValue::Kind::Reference;
    value.index = 1;
    value.number = reference.flags;
    value.target = text_of(reference.target, value.has_target);
    value.class_name = text_of(reference.class_name, value.has_class);
    shown.values.push_back(value);
}

// The bytes that a packed read moved on by behind the value at `at`: its
// UTF-16 units up to and including the first zero unit, at most the rest
// of the area (the library's measure).
size_t PackedValueBytes(const std::vector<uint8_t> &area, size_t at)
{
    size_t bytes = 0;
    while (area.size() - at - bytes >= sizeof(QMWCHAR)) {
        const bool zero_unit = area[at + bytes] == 0 && area[at + bytes + 1] == 0;
        bytes += sizeof(QMWCHAR);
        if (zero_unit) return bytes;
    }
    return area.size() - at;
}

// A packed read of policy references: the area's bytes, with each pointer
// field that a later value did not write over and that points into the
// area shown as its offset from the area's start, so that the same values
// show the same bytes in every process and from every store.
void TakePackedReferences(const std::vector<uint8_t> &area, const AttributeShape &shape,
                          ShownArea &shown)
{
    std::vector<uint8_t> bytes = area;
    std::vector<size_t> pointers;
    const size_t fields[] = {offsetof(DirPolicyReference, target),
                             offsetof(DirPolicyReference, class_name)};
    size_t at = 0;
    for (uint32_t index = 1; index <= shape.value_count; ++index) {
        if (area.size() - at < sizeof(DirPolicyReference)) break;
        const size_t next = at + PackedValueBytes(area, at);
        const bool last = index == shape.value_count;
        for (size_t field : fields) {
            const size_t place = at + field;
            if (!last && next < place + sizeof(const QMWCHAR *)) continue;
            const QMWCHAR *pointer = nullptr;
            std::memcpy(&pointer, area.data() + place, sizeof(pointer));
            const uint8_t *points_at = reinterpret_cast<const uint8_t *>(pointer);
            if (points_at < area.data() || points_at >= area.data() + area.size()) continue;
            const uintptr_t offset = static_cast<uintptr_t>(points_at - area.data());
            std::memcpy(bytes.data() + place, &offset, sizeof(offset));
            pointers.push_back(place);
        }
        at = next;
    }
    TakeAreaBytes(bytes, shown);
    shown.pointers = pointers;
}

// Walks values that are stored as a 4-byte length followed by that many bytes. With 02 00 00 00 AA
// BB 01 00 00 00 CC the first value is AA BB, `at` moves to 6, the second is CC and `at` ends at
// 11, where no length fits any more.
void TakeCountedBytes(const std::vector<uint8_t> &area, bool packed, const AttributeShape &shape,
                      ShownArea &shown)
{
    size_t at = 0;
    for (uint32_t index = 1;; ++index) {
        if (shape.known && index > shape.value_count) break;
        // `at` never passes the size of the area, because a value is accepted only if it fits
        // whole. The unsigned subtraction therefore cannot wrap.
        if (area.size() - at < 4) break;
        uint32_t length = ReadNumber(area.data() + at);
        // The length is compared with what is left instead of being added to `at`, so a huge
        // length cannot overflow the check. A value that does not fit whole ends the walk and is
        // not shown in part.
        if (length > area.size() - at - 4) break;
        // Without a count, the zeroes behind the last value end the walk.
        if (!shape.known && length == 0) {
            bool rest_zero = true;
            // A length of zero is ambiguous: an empty value looks like unused area. It counts as a
            // value only if some non-zero byte follows, so 00 00 00 00 01 00 00 00 AA gives an
            // empty value and then AA.
            for (size_t i = at; i < area.size(); ++i) rest_zero = rest_zero && area[i] == 0;
            if (rest_zero) break;
        }
        ShownValue value;
        value.kind = ShownValue::Kind::Bytes;
        value.index = index;
        value.bytes.assign(area.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           area.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        shown.values.push_back(value);
        at += 4 + length;
        if (!packed) break;
    }
}

// Walks wide strings that lie one behind the other, each with its NUL. "A" and "B" take 4 bytes
// each, so `at` goes from 0 to 4 to 8. A known count stops the walk even if more text follows.
void TakeNames(const std::vector<uint8_t> &area, bool packed, const AttributeShape &shape,
               ShownArea &shown)
{
    size_t at = 0;
    for (uint32_t index = 1; at + 1 < area.size(); ++index) {
        if (shape.known && index > shape.value_count) break;
        size_t next = 0;
        std::string name = WideAt(area, at, &next);
        // An empty string normally means the zeroes behind the last value. Only in a single read
        // of an attribute that the probe found to have values is it shown as a value that is
        // really empty.
        if (name.empty() && (packed || !shape.known || shape.value_count == 0)) break;
        ShownValue value;
        value.index = index;
        value.text = name;
        shown.values.push_back(value);
        // For a string without a NUL this is the area's size, which ends the loop.
        at = next;
        if (!packed) break;
    }
}

ShownArea TakeValues(const std::vector<uint8_t> &area, uint32_t syntax, bool packed,
                     const AttributeShape &shape)
{
    ShownArea shown;
    if (shape.known && shape.value_count == 0) {
        shown.no_values = true;
        return shown;
    }
    switch (syntax) {
    case DIR_SYNTAX_DIRECTORY_NAME:
    case DIR_SYNTAX_TEXT:
        TakeNames(area, packed, shape, shown);
        return shown;
    case DIR_SYNTAX_COUNTED_BYTES:
        TakeCountedBytes(area, packed, shape, shown);
        return shown;
    case DIR_SYNTAX_NUMBER:
        if (!packed && area.size() >= 4) {
            ShownValue value;
            value.kind = ShownValue::Kind::Number;
            value.index = 1;
            value.number = ReadNumber(area.data());
            shown.values.push_back(value);
            return shown;
        }
        break;
    case DIR_SYNTAX_POLICY_REFERENCE:
        if (!packed) {
            TakePolicyReference(area, shown);
            return shown;
        }
        if (shape.known) {
            TakePackedReferences(area, shape, shown);
            return shown;
        }
        break;
    default:
        break;
    }
    TakeAreaBytes(area, shown);
    return shown;
}

void PrintShownArea(const ShownArea &shown)
{
    if (shown.no_values) {
        Print("  (no values)\n");
        return;
    }
    if (shown.as_bytes) {
        const size_t used = shown.used.size();
        Print("  (the area's first %zu bytes", used);
        if (!shown.pointers.empty()) {
            const bool one = shown.pointers.size() == 1;
            Print("; the pointer%s at byte%s", one ? "" : "s", one ? "" : "s");
            for (size_t i = 0; i < shown.pointers.size(); ++i)
                Print("%s %zu", i == 0 ? "" : ",", shown.pointers[i]);
            Print(" shown as %s offset%s into the area", one ? "its" : "their", one ? "" : "s");
        }
        Print(")\n");
        for (size_t line = 0; line < used; line += 16) {
            size_t count = used - line < 16 ? used - line : 16;
            Print("  %06zx  %s\n", line, HexBytes(shown.used.data() + line, count).c_str());
        }
        return;
    }
    for (const ShownValue &value : shown.values) {
        switch (value.kind) {
        case ShownValue::Kind::Text:
            Print("  [%u] %s\n", value.index, value.text.c_str());
            break;
        case ShownValue::Kind::Number:
            Print("  [%u] %s\n", value.index, NumberText(value.number).c_str());
            break;
        case ShownValue::Kind::Bytes:
            Print("  [%u] %zu bytes: %s\n", value.index, value.bytes.size(),
                        HexBytes(value.bytes.data(), value.bytes.size()).c_str());
            break;
        case ShownValue::Kind::Reference:
            Print("  [%u] flags %s, target %s, class %s\n", value.index,
                        NumberText(value.number).c_str(), value.target.c_str(),
                        value.class_name.c_str());
            break;
        }
    }
}

// The values as a JSON array (texts as strings, numbers as numbers, bytes as
// hex, references as objects), or the area's bytes as "area".
void WriteShownArea(Json &json, const ShownArea &shown)
{
    if (shown.as_bytes) {
        json["area"] = HexBytes(shown.used.data(), shown.used.size());
        if (!shown.pointers.empty()) json["area_pointers_as_offsets"] = shown.pointers;
        return;
    }
    Json &values = json["values"] = Json::array();
    for (const ShownValue &value : shown.values) {
        switch (value.kind) {
        case ShownValue::Kind::Text:
            values.push_back(value.text);
            break;
        case ShownValue::Kind::Number:
            values.push_back(value.number);
            break;
        case ShownValue::Kind::Bytes:
            values.push_back(HexBytes(value.bytes.data(), value.bytes.size()));
            break;
        case ShownValue::Kind::Reference:
            values.push_back({{"flags", value.number},
                              {"target", value.has_target ? Json(value.target) : Json()},
                              {"class", value.has_class ? Json(value.class_name) : Json()}});
            break;
        }
    }
}

// --info: the value count and the byte total, then the result code.
int RunInfo(const ParsedArguments &arguments, const WideText &object, const WideText &attribute)
{
    const DirectorySource source = LoadDirectory(arguments);
    const std::string &tree = source.tree;
    ToolContext context(tree);
    uint32_t value_count = 0;
    uint32_t byte_total = 0;
    int32_t result = QMGetAttributeValueInfo(context.get(), object.c_str(), attribute.c_str(),
                                             &value_count, &byte_total);
    const Cause cause = result < 0 ? DirectoryCause(result, ShownDirectoryFailure(DirSimLastFailure()), source) : Cause();
    if (arguments.Has("--json")) {
        Json json = {{"command", "attr"},
                     {"tree", tree},
                     {"object", arguments.positionals[0]},
                     {"attribute", arguments.positionals[1]},
                     {"info", true}};
        if (result == 0) {
            json["value_count"] = value_count;
            json["byte_total"] = byte_total;
        }
        WriteResult(json, result);
        WriteDirectory(json, source);
        WriteCause(json, cause);
        PrintJson(json);
        return result == 0 ? kExitSuccess : kExitFailure;
    }
    Print("%s of %s\n", arguments.positionals[1].c_str(), arguments.positionals[0].c_str());
    if (result == 0)
        Print("  %u value%s, %u byte%s\n", value_count, value_count == 1 ? "" : "s",
                    byte_total, byte_total == 1 ? "" : "s");
    PrintText(CauseText(cause));
    Print("result: %s\n", ResultText(result).c_str());
    return result == 0 ? kExitSuccess : kExitFailure;
}

int RunAttr(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kAttrCommand);
    if (arguments.positionals.size() < 2)
        throw UsageError(arguments.positionals.empty() ? "missing OBJECT and ATTRIBUTE"
                                                       : "missing ATTRIBUTE");
    if (arguments.positionals.size() > 2)
        throw UsageError("unexpected argument '" + arguments.positionals[2] + "'");

    const std::string &object_text = arguments.positionals[0];
    const std::string &attribute_text = arguments.positionals[1];
    WideText object = WideFromUtf8(object_text, "OBJECT");
    WideText attribute = WideFromUtf8(attribute_text, "ATTRIBUTE");
    if (arguments.Has("--info")) {
        for (const char *other : {"--all", "--syntax", "--size"})
            if (arguments.Has(other))
                throw UsageError(std::string("--info takes no ") + other);
        return RunInfo(arguments, object, attribute);
    }
    const bool packed = arguments.Has("--all");
    uint32_t area_bytes = kDefaultAreaBytes;
    if (arguments.Has("--size")) {
        area_bytes = ParseNumber(arguments.Value("--size"), "--size");
        if (area_bytes > 0x1000000) throw UsageError("--size is at most 16777216 bytes");
    }
    AttributeShape shape;
    if (arguments.Has("--syntax")) {
        shape.syntax = ParseNumber(arguments.Value("--syntax"), "--syntax");
        if (std::strcmp(SyntaxName(shape.syntax), "unknown syntax") == 0)
            throw UsageError("--syntax is one of 1, 2, 8, 9 and 15");
    }

    const DirectorySource source = LoadDirectory(arguments);
    const std::string &tree = source.tree;
    ToolContext context(tree);
    if (!arguments.Has("--syntax")) shape = ProbeAttribute(context.get(), object, attribute);

    std::vector<uint8_t> area(area_bytes);
    // The library receives a valid address even for an area of 0 bytes.
    uint8_t empty_area = 0;
    void *buffer = area.empty() ? static_cast<void *>(&empty_area) : area.data();
    int32_t result = QMGetAttributeValue(context.get(), object.c_str(), attribute.c_str(),
                                         packed ? 1u : 0u, area_bytes, buffer);
    const Cause cause = result < 0 ? DirectoryCause(result, ShownDirectoryFailure(DirSimLastFailure()), source) : Cause();

    const bool show_values = result == 0 || (packed && result == QM_ERROR_INSUFFICIENT_BUFFER);
    const bool syntax_known = shape.known || arguments.Has("--syntax");
    ShownArea shown;
    if (show_values && syntax_known) shown = TakeValues(area, shape.syntax, packed, shape);
    else if (show_values) TakeAreaBytes(area, shown);

    if (arguments.Has("--json")) {
        Json json = {{"command", "attr"},
                     {"tree", tree},
                     {"object", object_text},
                     {"attribute", attribute_text},
                     {"read", packed ? "packed" : "single"},
                     {"area_bytes", area_bytes}};
        if (syntax_known) {
            json["syntax"] = shape.syntax;
            json["syntax_name"] = SyntaxName(shape.syntax);
        }
        if (shape.known) json["value_count"] = shape.value_count;
        if (show_values) WriteShownArea(json, shown);
        WriteResult(json, result);
        WriteDirectory(json, source);
        WriteCause(json, cause);
        PrintJson(json);
        return result == 0 ? kExitSuccess : kExitFailure;
    }

    Print("%s of %s", attribute_text.c_str(), object_text.c_str());
    if (syntax_known) {
        Print(" (syntax %u, %s", shape.syntax, SyntaxName(shape.syntax));
        if (shape.known) Print(", %u value%s", shape.value_count, shape.value_count == 1 ? "" : "s");
        Print(")");
    }
    Print(", %s read, %u-byte area\n", packed ? "packed" : "single", area_bytes);
    if (show_values) PrintShownArea(shown);
    PrintText(CauseText(cause));
    Print("result: %s\n", ResultText(result).c_str());
    return result == 0 ? kExitSuccess : kExitFailure;
}

} // namespace

const Command kAttrCommand = {
    .name = "attr",
    .summary = "read an attribute of an object (QMGetAttributeValue, --info QMGetAttributeValueInfo)",
    .synopsis = {"OBJECT ATTRIBUTE [--all] [--syntax N] [--size BYTES] [OPTION]...",
                 "OBJECT ATTRIBUTE --info [OPTION]..."},
    .description =
        "Reads the attribute ATTRIBUTE of the directory object OBJECT (a typed\n"
        "name such as CN=Alice.OU=Sales.O=Corp) with QMGetAttributeValue, in a\n"
        "context opened on the tree, and prints the values, then the result code.",
    .options = Options({{&kAllValuesOption, &kSyntaxOption, &kAreaSizeOption, &kInfoOption, &kJsonOption},
                        kDirectoryOptions}),
    .notes = "Names and text are printed as UTF-8, numbers in decimal and hex, counted\n"
             "bytes in hex, policy references field by field. A packed read lays out\n"
             "values of every syntax but 9 as wide strings, so packed numbers and\n"
             "policy references are shown as the bytes of the area (a pointer that a\n"
             "reference holds into the area as its offset from the area's start, so\n"
             "that the bytes do not depend on where the area lies). After a 122 of a\n"
             "packed read the values read before the one that did not fit are shown.",
    .exit_status = "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
                   "directory that cannot be read, 2 for a wrong command line.",
    .run = RunAttr,
};

} // namespace qmtool
