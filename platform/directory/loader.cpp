// Directory files: JSON documents that add objects to a tree and fault
// rules. A document is checked whole before anything of it is published,
// so a malformed one leaves what was loaded before as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "compact.h"
#include "json_text.h"
#include "store.h"

using nlohmann::json;

namespace dirwin32 {

namespace {

// Kept per thread, so a failing load on one thread doesn't replace the text that another thread is
// about to read through DirSimLastError.
thread_local std::string t_last_error;

// Thrown by the checks below with the place and what is wrong there.
struct LoadError {
    // The whole message, worded for the user. The entry points that catch a LoadError hand this
    // text to SetLastError as it is, so it must already name the source and the place.
    std::string text;
};

// Throws out of any depth of checking. A caller must sit below one of the handlers for LoadError
// (Load, ReadDocumentFile, AttributeFromJson, DirSimAddFault), since the functions with C linkage
// must not let it out.
[[noreturn]] void Fail(const std::string &text)
{
    throw LoadError{text};
}

std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// Line and column (both from 1) of a byte offset in the text.
void LineAndColumn(std::string_view text, size_t offset, size_t &line, size_t &column)
{
    // An error at the end of the text may carry an offset equal to its size; clamping keeps the
    // loop below inside the view whatever offset comes in.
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

// Keys that a file may carry for its readers ("comment", or any key that
// begins with '_'), beside those of the format; attribute names excepted.
bool IsComment(std::string_view key)
{
    return key == "comment" || (!key.empty() && key[0] == '_');
}

// The value of one hex digit in either case, or -1 for any other character. Callers that combine
// two digits into a byte rely on CheckedHex having ruled out -1 first.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ------------------------------------------------------------ checks
// The checks of one value, for the elements of "objects", the fault rules
// and the attribute texts that the LDAP store keeps. `place` words where
// the value stands; it is called only when a check fails.

struct Member {
    // A view of the key's text as the reader gives it, so a Member must be used before the reader
    // goes on to another value. The number beside it is the index of the value's node, not the
    // value itself.
    std::string_view key;
    uint32_t value;
    bool operator<(const Member &other) const { return key < other.key; }
};

// An object's members (key and value node), in the order of the text.
void MembersOf(const JsonReader &reader, uint32_t object, std::vector<Member> &out)
{
    out.clear();
    const std::vector<JsonNode> &nodes = reader.nodes;
    // Nodes lie flat in text order: the object, then for each member its key node and its value
    // node, with the value's own contents after it. `end` is the index just past those contents.
    // For {"a":[1,2],"b":3} key a is node 1, its array node 2 with elements 3 and 4, and
    // nodes[2].end = 5 is key b.
    for (uint32_t key = object + 1, i = 0; i < nodes[object].count; ++i, key = nodes[key + 1].end)
        out.push_back({reader.Text(key), key + 1});
}

void SortMembers(std::vector<Member> &members)
{
    // Files often have their keys in order already, and one pass to see that is cheaper than a
    // sort. The order is by bytes, so it doesn't depend on locale.
    if (!std::is_sorted(members.begin(), members.end())) std::sort(members.begin(), members.end());
}

// A linear search that works on sorted and unsorted members alike. The pointer goes into the
// vector, so sorting or refilling the vector makes it point at something else.
const Member *FindMember(const std::vector<Member> &members, std::string_view key)
{
    for (const Member &member : members)
        if (member.key == key) return &member;
    return nullptr;
}

template <class Place>
std::string_view CheckedText(const JsonReader &reader, uint32_t node, const Place &place)
{
    if (reader.nodes[node].kind != JsonKind::String) Fail(place() + ": expected a string");
    const std::string_view text = reader.Text(node);
    // JSON can spell a NUL inside a string as an escape, so a string of the right kind still has
    // to be searched for one.
    if (text.find('\0') != std::string_view::npos) Fail(place() + ": a string holds a NUL");
    return text;
}

// A 32-bit number, signed or not (-2 and 4294967294 are one value).
template <class Place>
uint32_t CheckedNumber(const JsonReader &reader, uint32_t index, const Place &place)
{
    const JsonNode &node = reader.nodes[index];
    if (node.kind == JsonKind::Unsigned) {
        if (node.unsigned_value > 0xFFFFFFFFull) Fail(place() + ": number out of the 32-bit range");
        return static_cast<uint32_t>(node.unsigned_value);
    }
    if (node.kind == JsonKind::Integer) {
        // Negative numbers keep their low 32 bits: -1 becomes 4294967295, and -2147483648 becomes
        // 2147483648. One lower, -2147483649, no longer fits and is refused.
        if (node.integer < -2147483648ll) Fail(place() + ": number out of the 32-bit range");
        return static_cast<uint32_t>(node.integer);
    }
    if (node.kind == JsonKind::Float) Fail(place() + ": number out of the 32-bit range or not whole");
    Fail(place() + ": expected a number");
}

// Unlike CheckedNumber this refuses negative numbers, because here the value is a count or an
// identifier and -1 would silently turn into 4294967295.
template <class Place>
uint32_t CheckedCount(const JsonReader &reader, uint32_t index, const Place &place)
{
    const JsonNode &node = reader.nodes[index];
    if (node.kind != JsonKind::Unsigned || node.unsigned_value > 0xFFFFFFFFull)
        Fail(place() + ": expected a number from 0 to 4294967295");
    return static_cast<uint32_t>(node.unsigned_value);
}

// A hex string, checked whole; its bytes are pairs of HexDigit.
template <class Place>
std::string_view CheckedHex(const JsonReader &reader, uint32_t node, const Place &place)
{
    if (reader.nodes[node].kind != JsonKind::String) Fail(place() + ": expected a hex string");
    const std::string_view hex = reader.Text(node);
    // With an even length the callers can read hex[i + 1] without a further test. An empty string
    // passes and stands for zero bytes.
    if (hex.size() % 2 != 0) Fail(place() + ": bad hex (odd number of digits)");
    for (char c : hex)
        if (HexDigit(c) < 0) Fail(place() + ": bad hex digit");
    return hex;
}

// A policy reference's parts: its flags and the nodes of its target and
// class (0 where absent or null). Its keys are checked in their order.
struct ReferenceNodes {
    uint32_t flags = 0;
    // 0 can mean absent because node 0 is the root of what was read and so can't be the value of a
    // member.
    uint32_t target = 0;
    uint32_t class_name = 0;
};

template <class Place>
ReferenceNodes CheckedReference(const JsonReader &reader, uint32_t node, std::vector<Member> &members,
                                const Place &place)
{
    if (reader.nodes[node].kind != JsonKind::Object) Fail(place() + ": expected a policy reference object");
    MembersOf(reader, node, members);
    // Sorting makes the reported fault independent of how the text orders its keys. `members` is
    // scratch space of the caller and is overwritten, so it must not be the vector that the caller
    // is walking through.
    SortMembers(members);
    ReferenceNodes reference;
    for (const Member &member : members) {
        if (member.key == "flags") {
            reference.flags = CheckedNumber(reader, member.value, [&] { return place() + ", \"flags\""; });
        } else if (member.key == "target" || member.key == "class") {
            // An explicit null counts the same as a missing key. An empty string does not: it has
            // a node, so the reference has a target or class that is empty.
            if (reader.nodes[member.value].kind == JsonKind::Null) continue;
            const bool target = member.key == "target";
            CheckedText(reader, member.value,
                        [&] { return place() + (target ? ", \"target\"" : ", \"class\""); });
            (target ? reference.target : reference.class_name) = member.value;
        } else if (!IsComment(member.key)) {
            Fail(place() + ": unknown key " + Quoted(std::string(member.key)) + " in a policy reference");
        }
    }
    return reference;
}

// The gate for any syntax number that comes from a text. The switches over syntax treat whatever
// they don't list as a string, so a number let through here without a case of its own there would
// be read as text.
bool IsKnownSyntax(uint64_t syntax)
{
    return syntax == DIR_SYNTAX_DIRECTORY_NAME || syntax == DIR_SYNTAX_TEXT || syntax == DIR_SYNTAX_NUMBER ||
           syntax == DIR_SYNTAX_COUNTED_BYTES || syntax == DIR_SYNTAX_POLICY_REFERENCE;
}

// One value of an attribute of the given syntax, as a Value.
template <class Place>
Value CheckedValue(const JsonReader &reader, uint32_t syntax, uint32_t node, std::vector<Member> &members,
                   const Place &place)
{
    Value value;
    switch (syntax) {
    case DIR_SYNTAX_NUMBER:
        value.number = CheckedNumber(reader, node, place);
        break;
    case DIR_SYNTAX_COUNTED_BYTES: {
        const std::string_view hex = CheckedHex(reader, node, place);
        // Two digits make one byte, the high half first: "3f" gives 3 * 16 + 15 = 63.
        value.bytes.reserve(hex.size() / 2);
        for (size_t i = 0; i < hex.size(); i += 2)
            value.bytes.push_back(static_cast<uint8_t>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
        break;
    }
    case DIR_SYNTAX_POLICY_REFERENCE: {
        const ReferenceNodes reference = CheckedReference(reader, node, members, place);
        value.number = reference.flags;
        // The flag is set apart from the text so that a target given as an empty string stays
        // distinct from no target.
        if ((value.has_target = reference.target != 0)) value.target = WideFromUtf8(std::string(reader.Text(reference.target)));
        if ((value.has_class = reference.class_name != 0))
            value.class_name = WideFromUtf8(std::string(reader.Text(reference.class_name)));
        break;
    }
    default:
        // Directory names and plain texts both end up here; they differ in the attribute's syntax,
        // not in how a value is kept.
        value.text = WideFromUtf8(std::string(CheckedText(reader, node, place)));
        break;
    }
    return value;
}

// Takes a name from the operation table or an ordinal in decimal digits, and returns 0 when
// neither matches. The digits must be the exact usual spelling, since they are compared as text: a
// leading zero makes them unknown. Names are tried first, and case counts.
uint32_t OrdinalOfOperation(std::string_view name)
{
    static const struct {
        const char *name;
        uint32_t ordinal;
    } kOperations[] = {
#define DIRWIN32_OPERATION(name, ordinal) {#name, ordinal},
        DIR_OPERATION_TABLE(DIRWIN32_OPERATION)
#undef DIRWIN32_OPERATION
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
    // The bound stops numbers beyond 32 bits early; the rest is looked up through the decimal
    // text. 0 always fails here, because OrdinalOfOperation uses 0 for no match, so a rule for
    // every operation has to be written "*".
    return ordinal <= 0xFFFFFFFFu && OrdinalOfOperation(std::to_string(ordinal)) != 0;
}

// A fault rule (an object of "faults", or DirSimAddFault's text).
std::shared_ptr<FaultRule> CheckedFaultRule(const JsonReader &reader, uint32_t node, const std::string &where)
{
    if (reader.nodes[node].kind != JsonKind::Object) Fail(where + ": expected a fault rule object");
    auto rule = std::make_shared<FaultRule>();
    bool has_operation = false, has_code = false;
    std::vector<Member> members;
    // The members stay in text order here, unlike those of a policy reference, so the first fault
    // in the text is the one reported.
    MembersOf(reader, node, members);
    for (const Member &member : members) {
        const std::string_view key = member.key;
        const JsonNode &value = reader.nodes[member.value];
        const std::string place = where + ", " + Quoted(std::string(key));
        auto at = [&] { return place; };
        if (key == "operation") {
            has_operation = true;
            if (value.kind == JsonKind::String) {
                const std::string_view name = reader.Text(member.value);
                if (name == "*") {
                    // The same 0 that OrdinalOfOperation returns for an unknown name, which is why
                    // the name "*" is handled before the lookup and a 0 from the lookup is an
                    // error.
                    rule->ordinal = 0;
                } else {
                    rule->ordinal = OrdinalOfOperation(name);
                    if (rule->ordinal == 0) Fail(place + ": unknown operation " + Quoted(std::string(name)));
                }
            } else if (value.kind == JsonKind::Unsigned && IsOperationOrdinal(value.unsigned_value)) {
                rule->ordinal = static_cast<uint32_t>(value.unsigned_value);
            } else {
                Fail(place + ": expected an operation name, \"*\" or an operation's ordinal");
            }
        } else if (key == "object") {
            rule->has_object = true;
            // The rule keeps the folded form, so whatever is compared with it has to go through
            // Fold too. The flag tells a rule without this condition from one whose text is empty.
            rule->object = Fold(WideFromUtf8(std::string(CheckedText(reader, member.value, at))));
        } else if (key == "attribute") {
            rule->has_attribute = true;
            rule->attribute = Fold(WideFromUtf8(std::string(CheckedText(reader, member.value, at))));
        } else if (key == "value") {
            rule->has_value = true;
            rule->value = CheckedCount(reader, member.value, at);
        } else if (key == "code") {
            has_code = true;
            // A code is a signed 32-bit number, so the upper bound is 2147483647. 4294967295 is
            // refused here, though CheckedNumber would take it as another spelling of -1.
            const bool in_range = (value.kind == JsonKind::Unsigned && value.unsigned_value <= 2147483647ull) ||
                                  (value.kind == JsonKind::Integer && value.integer >= -2147483648ll);
            if (!in_range || value.unsigned_value == 0) Fail(place + ": expected a non-zero 32-bit code");
            rule->code = value.kind == JsonKind::Unsigned ? static_cast<int32_t>(value.unsigned_value)
                                                          : static_cast<int32_t>(value.integer);
        } else if (key == "skip") {
            rule->skip = CheckedCount(reader, member.value, at);
        } else if (key == "count") {
            rule->count = CheckedCount(reader, member.value, at);
        } else if (!IsComment(key)) {
            Fail(where + ": unknown key " + Quoted(std::string(key)));
        }
    }
    // Tested after the loop, so a bad value or unknown key is reported before a missing one.
    if (!has_operation) Fail(where + ": \"operation\" missing");
    if (!has_code) Fail(where + ": \"code\" missing");
    return rule;
}

// ------------------------------------------------------------ reading

// A syntax error that the reader found in `text`, with its line and column.
[[noreturn]] void FailSyntax(std::string_view text, const std::string &source, const JsonSyntaxError &error)
{
    // The reader reports a byte offset; it is turned into a line and column here, on the failing
    // path, so that a good document pays nothing for keeping count.
    size_t line = 0, column = 0;
    LineAndColumn(text, error.offset, line, column);
    Fail(source + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
         JsonSyntaxWords(text, error));
}

// One step from a node to a node inside it: an array's element or an
// object's member.
struct Step {
    // Says which of the other two fields holds: `index` for an element of an array, `key` for a
    // member of an object.
    bool array = false;
    size_t index = 0;
    std::string_view key;
};

// The steps from the value read last (node 0) down to `target`.
std::vector<Step> StepsTo(const JsonReader &reader, uint32_t target)
{
    // Walks down from the root, at each level taking the child whose range of nodes holds the
    // target. In {"a":[1,{"b":2}]} the inner object is node 4: it lies in the array (nodes 2 to
    // 6), then in its element 1, which gives the steps key a, index 1. Target 0 gives no steps.
    std::vector<Step> steps;
    const std::vector<JsonNode> &nodes = reader.nodes;
    uint32_t at = 0;
    while (at != target) {
        const JsonNode &node = nodes[at];
        const bool object = node.kind == JsonKind::Object;
        uint32_t child = at + 1;
        bool found = false;
        for (uint32_t i = 0; i < node.count; ++i) {
            // In an object the child is a key node and its value comes right after; in an array
            // the child is the value.
            const uint32_t value = object ? child + 1 : child;
            if (target >= value && target < nodes[value].end) {
                steps.push_back(object ? Step{false, 0, reader.Text(child)} : Step{true, i, {}});
                at = value;
                found = true;
                break;
            }
            child = nodes[value].end;
        }
        // A target that is itself a key node lies in no value's range. The steps found so far are
        // returned, where going on would loop without end.
        if (!found) break;
    }
    return steps;
}

std::string StepsText(const std::vector<Step> &steps, size_t from, std::string place)
{
    // `from` skips the steps that the caller has already put into `place`. With the place "object
    // 3" and the steps key a, index 1, the result is: object 3, "a", value 1.
    for (size_t i = from; i < steps.size(); ++i) {
        if (!place.empty()) place += ", ";
        place += steps[i].array ? "value " + std::to_string(steps[i].index) : Quoted(std::string(steps[i].key));
    }
    return place;
}

std::string GivenTwice(const std::string &place, std::string_view key)
{
    return (place.empty() ? "" : place + ": ") + "key " + Quoted(std::string(key)) + " given twice";
}

bool SameFoldedUtf8(std::string_view left, std::string_view right)
{
    return qmcommon::EqualFoldedAscii(left, right);
}


// A record being written (compact.h), in 4-byte words.
class RecordWriter {
public:
    std::vector<uint8_t> bytes; // bytes.size() is the room; used() what is written

    // The buffer keeps its size and its old bytes, so that one writer serves many elements without
    // allocating anew. Whatever used_ moves over must therefore be written, padding included, or
    // bytes of the previous record would show through.
    void Clear() { used_ = 0; }
    size_t Used() const { return used_; }
    const uint8_t *Data() const { return bytes.data(); }

    // Returns the word's offset for a later Patch. It is an offset and not a pointer because Room
    // may move the buffer at the next write.
    size_t Word(uint32_t word)
    {
        Room(4);
        const size_t at = used_;
        std::memcpy(bytes.data() + at, &word, 4);
        used_ += 4;
        return at;
    }
    // Overwrites a word in place and makes no room: `at` must come from an earlier call of Word
    // since the last Clear.
    void Patch(size_t at, uint32_t word) { std::memcpy(bytes.data() + at, &word, 4); }
    void Byte(uint8_t byte)
    {
        Room(1);
        bytes[used_++] = byte;
    }
    void Pad()
    {
        // At most three zero bytes follow, so room for four is enough. After this the next Word
        // starts on a multiple of 4.
        Room(4);
        while (used_ % 4 != 0) bytes[used_++] = 0;
    }

    // Checked UTF-8, padded: the UTF-16 units it stands for.
    uint32_t Utf8(std::string_view utf8)
    {
        // Writes the bytes without their length; the callers write that first, as a word, because
        // the padding alone doesn't show where the text ends. A text of 5 bytes takes 8 here.
        Room(utf8.size() + 4);
        std::memcpy(bytes.data() + used_, utf8.data(), utf8.size());
        used_ += utf8.size();
        Pad();
        // Counts UTF-16 units without converting. Continuation bytes add nothing, any other byte
        // adds one, and the first byte of a four-byte character adds a second. The letter a
        // followed by a character beyond U+FFFF is 5 bytes and gives 1 + 2 = 3 units.
        size_t units = 0;
        for (char c : utf8) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if ((byte & 0xC0) != 0x80) ++units;  // a character's first byte
            if (byte >= 0xF0) ++units;           // beyond U+FFFF: a surrogate pair
        }
        return static_cast<uint32_t>(units);
    }

private:
    void Room(size_t more)
    {
        // Grows to twice what is needed, so that many small writes cause few copies. Asking for 4
        // bytes of an empty buffer makes it 8. used_ never exceeds bytes.size(), which keeps the
        // subtraction from wrapping.
        if (bytes.size() - used_ < more) bytes.resize((used_ + more) * 2);
    }
    size_t used_ = 0;
};

// Where in an element of "objects" a check failed; put into words only
// when one does.
struct Where {
    // The views in here point at the reader's text for the current element, so a Where must not be
    // kept beyond the check of that element.
    size_t object = 0;
    bool named = false;
    std::string_view name;
    bool in_attribute = false;
    std::string_view attribute;

    std::string Text() const
    {
        std::string text = "object " + std::to_string(object);
        if (named) text += " (" + Quoted(std::string(name)) + ")";
        if (in_attribute) text += ", attribute " + Quoted(std::string(attribute));
        return text;
    }
    // The attribute's place, a value of it (index >= 0) and a key of that.
    std::string Place(long value, const char *field = nullptr) const
    {
        // A negative value means the fault lies with the attribute as a whole and leaves the index
        // out. Index 0 is a real place and is named.
        std::string text = Text();
        if (value >= 0) text += ", value " + std::to_string(value);
        if (field) text += std::string(", ") + field;
        return text;
    }
};

// The checks of an element of "objects", as it is read: the object goes
// into the document's records, or the first fault is thrown. Members are
// checked in the order of their keys (as bytes), and an object's
// attributes are kept in that order.
class ElementChecker {
public:
    ElementChecker(const JsonReader &reader, CompactDocument &document) : reader_(reader), document_(document) {}

    // Must be called right after the reader has read the element, as it works on the nodes of the
    // last value. `index` is the element's place in the array and is used for messages.
    void Check(size_t index)
    {
        const std::vector<JsonNode> &nodes = reader_.nodes;
        Where where;
        where.object = index;
        // The name is looked up before anything is judged, so that later messages, the one for a
        // duplicate key included, can say which object they mean.
        if (nodes[0].kind == JsonKind::Object) {
            Members(0, element_);
            for (const Member &member : element_)
                if (member.key == "name") {
                    where.named = nodes[member.value].kind == JsonKind::String;
                    if (where.named) where.name = reader_.Text(member.value);
                    break;
                }
        }
        // Comes before the other checks because FindMember returns the first match: a second
        // "name" or "attributes" would otherwise go unnoticed by the lookups.
        if (reader_.duplicate_key != 0) FailTwice(where);
        // Used for faults of the name itself, where quoting the name would be wrong or impossible.
        Where unnamed;
        unnamed.object = index;
        if (nodes[0].kind != JsonKind::Object) Fail(unnamed.Text() + ": expected an object");
        const Member *name = Find(element_, "name");
        if (!name) Fail(unnamed.Text() + ": \"name\" missing");
        if (nodes[name->value].kind != JsonKind::String) Fail(unnamed.Text() + ", \"name\": expected a string");
        if (where.name.find('\0') != std::string_view::npos)
            Fail(unnamed.Text() + ", \"name\": a string holds a NUL");

        RecordWriter &w = writer_;
        w.Clear();
        // The record starts with the name's length in bytes, the partition flag, the number of
        // attributes and then the name. The flag and the number aren't known yet, so zeros hold
        // their places at offsets 4 and 8 until they are patched; a missing key leaves the zero.
        w.Word(static_cast<uint32_t>(where.name.size()));
        const size_t partition_at = w.Word(0), count_at = w.Word(0);
        const uint32_t units = w.Utf8(where.name);
        if (units == 0) Fail(where.Text() + ": empty name");
        // The limit applies to UTF-16 units, not to the bytes of the UTF-8 text, so a name with
        // accented letters may take more than that many bytes.
        if (units > kMaxNameUnits) Fail(where.Text() + ": name longer than 256 characters");

        // `name` points into element_ and is no longer valid as the name's member after this sort.
        // The order also means that attributes are checked, and written, before "partition" is
        // looked at.
        Sort(element_);
        for (const Member &member : element_) {
            if (member.key == "name" || IsComment(member.key)) continue;
            if (member.key == "partition") {
                if (nodes[member.value].kind != JsonKind::Boolean)
                    Fail(where.Text() + ", \"partition\": expected true or false");
                w.Patch(partition_at, nodes[member.value].boolean ? 1 : 0);
            } else if (member.key == "attributes") {
                if (nodes[member.value].kind != JsonKind::Object)
                    Fail(where.Text() + ", \"attributes\": expected an object");
                // The count is that of all members: under "attributes" a key with a leading
                // underscore is an attribute and isn't skipped as a comment.
                w.Patch(count_at, nodes[member.value].count);
                CheckAttributes(member.value, where);
            } else {
                Fail(where.Text() + ": unknown key " + Quoted(std::string(member.key)));
            }
        }
        // The record is copied at its exact size once the element has passed, so the writer's
        // spare room isn't kept. The document owns the memory, and `records` points into it.
        uint8_t *record = document_.Allocate(w.Used());
        std::memcpy(record, w.Data(), w.Used());
        document_.records.push_back(record);
    }

private:
    void Members(uint32_t object, std::vector<Member> &out) const { MembersOf(reader_, object, out); }
    static void Sort(std::vector<Member> &members) { SortMembers(members); }
    static const Member *Find(const std::vector<Member> &members, std::string_view key)
    {
        return FindMember(members, key);
    }

    [[noreturn]] void FailTwice(Where where) const
    {
        const std::vector<Step> steps = StepsTo(reader_, reader_.duplicate_object);
        const std::string_view key = reader_.Text(reader_.duplicate_key);
        // A repeat directly inside "attributes" is worded as an attribute given twice. One deeper
        // down names the attribute through `where` and starts the steps at 2, since steps 0 and 1
        // are "attributes" and the attribute itself: object 2 ("x"), attribute "a", value 1: key
        // "flags" given twice.
        if (!steps.empty() && !steps[0].array && steps[0].key == "attributes") {
            if (steps.size() == 1) {
                where.in_attribute = true;
                where.attribute = key;
                Fail(where.Text() + ": given twice");
            }
            where.in_attribute = true;
            where.attribute = steps[1].key;
            Fail(GivenTwice(StepsText(steps, 2, where.Text()), key));
        }
        Fail(GivenTwice(StepsText(steps, 0, where.Text()), key));
    }

    // A value's place (value >= 0), or a key's (field) of a value or of the attribute.
    static auto At(const Where &where, long value, const char *field = nullptr)
    {
        // The closure holds `where` by reference and is meant to be passed straight into a check,
        // not stored. The words are put together when the check calls it.
        return [&where, value, field] { return where.Place(value, field); };
    }
    uint32_t CheckNumber(uint32_t index, const Where &where, long value) const
    {
        return CheckedNumber(reader_, index, At(where, value));
    }
    uint32_t CheckCount(uint32_t index, const Where &where, const char *field) const
    {
        return CheckedCount(reader_, index, At(where, -1, field));
    }

    bool IsReferenceForm(uint32_t index) const
    {
        // Tells the two kinds of object apart by their keys: one with "syntax" or "values" is the
        // full form of an attribute, any other is a policy reference. So {} is a reference with
        // flags 0, and an object with just "values_per_part" is taken for a reference and fails
        // there as having an unknown key.
        const JsonNode &node = reader_.nodes[index];
        if (node.kind != JsonKind::Object) return false;
        for (uint32_t key = index + 1, i = 0; i < node.count; ++i, key = reader_.nodes[key + 1].end) {
            const std::string_view text = reader_.Text(key);
            if (text == "syntax" || text == "values") return false;
        }
        return true;
    }

    // The syntax that a bare value (or array element) stands for.
    uint32_t BareSyntax(uint32_t index, const Where &where, long value) const
    {
        // A bare string always stands for text. A directory name or counted bytes also look like
        // strings in JSON, so those need the full form with its "syntax". Fractions, booleans,
        // null and nested arrays fail.
        const JsonKind kind = reader_.nodes[index].kind;
        if (kind == JsonKind::String) return DIR_SYNTAX_TEXT;
        if (kind == JsonKind::Unsigned || kind == JsonKind::Integer) return DIR_SYNTAX_NUMBER;
        if (IsReferenceForm(index)) return DIR_SYNTAX_POLICY_REFERENCE;
        Fail(where.Place(value) + ": value of the wrong form (expected a string, an integer, a policy "
                                  "reference or { \"syntax\": N, \"values\": [...] })");
    }

    void CheckAttributes(uint32_t attributes, Where where)
    {
        Members(attributes, attributes_);
        // Attributes are found without regard to case (A-Z): two names
        // that differ only so are one attribute given twice.
        if (attributes_.size() <= 32) {
            // Up to 32 names make at most 496 comparisons and need no copies of the names. The
            // outer loop runs in text order, so the attribute reported is the earliest one that
            // repeats another before it.
            for (size_t i = 1; i < attributes_.size(); ++i)
                for (size_t j = 0; j < i; ++j)
                    if (SameFoldedUtf8(attributes_[i].key, attributes_[j].key)) FailGivenTwice(where, attributes_[i].key);
        } else {
            // Many: folded and sorted (by name, then place), the first
            // repeat in the text is the second of a run.
            std::vector<std::pair<std::string, size_t>> folded;
            folded.reserve(attributes_.size());
            for (size_t i = 0; i < attributes_.size(); ++i) {
                std::string name(attributes_[i].key);
                for (char &c : name)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                folded.emplace_back(std::move(name), i);
            }
            std::sort(folded.begin(), folded.end());
            size_t first = attributes_.size();
            // Finds the same attribute as the pairwise loop. For the names A, b, B, a the sorted
            // pairs are (A,0), (A,3), (B,1), (B,2); the second of each run has place 3 and 2, and
            // the smaller, 2, is the B that comes first in the text as a repeat.
            for (size_t i = 1; i < folded.size(); ++i)
                if (folded[i].first == folded[i - 1].first && (i < 2 || folded[i - 2].first != folded[i].first))
                    first = std::min(first, folded[i].second);
            if (first < attributes_.size()) FailGivenTwice(where, attributes_[first].key);
        }
        Sort(attributes_);
        // CheckAttribute may refill form_ and reference_ but must leave attributes_ alone while
        // this loop goes through it.
        for (const Member &member : attributes_) CheckAttribute(member, where);
    }

    [[noreturn]] static void FailGivenTwice(Where where, std::string_view attribute)
    {
        where.in_attribute = true;
        where.attribute = attribute;
        Fail(where.Text() + ": given twice");
    }

    void CheckAttribute(const Member &member, Where where)
    {
        const std::vector<JsonNode> &nodes = reader_.nodes;
        RecordWriter &w = writer_;
        // The record holds the index of the interned name and not its text, so a name that many
        // objects share is stored as one word in each. A name that fails the checks below stays
        // interned, which doesn't matter as the whole document is then dropped.
        const uint32_t name_index = document_.Intern(member.key);
        const WideString &name = document_.Name(name_index).name;
        // Tested before `where` gets the attribute, so that the message doesn't quote an empty
        // name.
        if (name.empty()) Fail(where.Text() + ": an attribute without a name");
        where.in_attribute = true;
        where.attribute = member.key;
        if (name.size() > kMaxAttributeNameUnits) Fail(where.Text() + ": attribute name longer than 32 characters");
        if (name.find(u'\0') != WideString::npos) Fail(where.Text() + ": a name holds a NUL");

        w.Word(name_index);
        // An attribute's head is five words: name index, syntax, values per part, number of values
        // and the size of the values in bytes. The last four are patched once known; values per
        // part stays 0 when the key is missing.
        const size_t syntax_at = w.Word(0), per_part_at = w.Word(0), count_at = w.Word(0), size_at = w.Word(0);
        const size_t values_start = w.Used();

        const uint32_t node = member.value;
        uint32_t syntax = 0, first = 0, count = 0;
        bool bare_array = false;
        // Three ways to write an attribute lead to the same syntax, first node and count: the full
        // form, a bare array, and a single bare value. The loop at the end then treats them alike.
        if (nodes[node].kind == JsonKind::Object && !IsReferenceForm(node)) {
            Members(node, form_);
            Sort(form_);
            for (const Member &key : form_)
                if (key.key != "syntax" && key.key != "values" && key.key != "values_per_part" &&
                    !IsComment(key.key))
                    Fail(where.Text() + ": unknown key " + Quoted(std::string(key.key)));
            const Member *syntax_member = Find(form_, "syntax");
            if (!syntax_member) Fail(where.Text() + ": \"syntax\" missing");
            syntax = CheckCount(syntax_member->value, where, "\"syntax\"");
            if (!IsKnownSyntax(syntax)) Fail(where.Text() + ": unknown syntax " + std::to_string(syntax));
            if (const Member *per_part = Find(form_, "values_per_part"))
                w.Patch(per_part_at, CheckCount(per_part->value, where, "\"values_per_part\""));
            const Member *values = Find(form_, "values");
            if (!values) Fail(where.Text() + ": \"values\" missing");
            if (nodes[values->value].kind != JsonKind::Array) Fail(where.Text() + ": \"values\" must be an array");
            // The first element follows its array's node directly. For an empty array this index
            // belongs to something else, but the count of 0 keeps the loop from touching it.
            first = values->value + 1;
            count = nodes[values->value].count;
        } else if (nodes[node].kind == JsonKind::Array) {
            if (nodes[node].count == 0)
                Fail(where.Text() + ": an empty bare array has no syntax; use { \"syntax\": N, \"values\": [] }");
            // The first element decides the syntax of a bare array; the loop below holds the
            // others to it. An empty one gives nothing to decide by and is refused above.
            syntax = BareSyntax(node + 1, where, 0);
            first = node + 1;
            count = nodes[node].count;
            bare_array = true;
        } else {
            syntax = BareSyntax(node, where, -1);
            first = node;
            count = 1;
        }
        w.Patch(syntax_at, syntax);
        w.Patch(count_at, count);
        // Moves on by `end` and not by one, because a policy reference takes several nodes.
        for (uint32_t i = 0, item = first; i < count; ++i, item = nodes[item].end) {
            // Without this test a mixed array would still fail in CheckValue, but with a message
            // about the value's type and not about the mixing. In the full form the declared
            // syntax alone is the measure.
            if (bare_array && i > 0 && BareSyntax(item, where, i) != syntax)
                Fail(where.Place(i) + ": value of the wrong form (a bare array mixes forms)");
            CheckValue(syntax, item, where, i);
        }
        // With the size in the head, a reader can step over an attribute's values without decoding
        // them.
        w.Patch(size_at, static_cast<uint32_t>(w.Used() - values_start));
    }

    void CheckValue(uint32_t syntax, uint32_t item, const Where &where, long value)
    {
        RecordWriter &w = writer_;
        // Writes a value in the shape its syntax gives: a number as one word, bytes and texts as a
        // length in bytes followed by padded data, a reference as its flags and two such texts.
        // The hex "0aff01" becomes the word 3 and the bytes 0a ff 01 00, 8 bytes in all.
        switch (syntax) {
        case DIR_SYNTAX_NUMBER:
            w.Word(CheckNumber(item, where, value));
            break;
        case DIR_SYNTAX_COUNTED_BYTES: {
            const std::string_view hex = CheckedHex(reader_, item, At(where, value));
            w.Word(static_cast<uint32_t>(hex.size() / 2));
            for (size_t i = 0; i < hex.size(); i += 2)
                w.Byte(static_cast<uint8_t>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
            w.Pad();
            break;
        }
        case DIR_SYNTAX_POLICY_REFERENCE: {
            const ReferenceNodes reference = CheckedReference(reader_, item, reference_, At(where, value));
            w.Word(reference.flags);
            // The order is part of the record's layout: the target first, then the class.
            for (uint32_t text : {reference.target, reference.class_name}) {
                if (text == 0) {
                    // Marks a missing text in the place of its length; a length of 0 is taken by
                    // the empty string.
                    w.Word(kAbsent);
                    continue;
                }
                w.Word(static_cast<uint32_t>(reader_.Text(text).size()));
                w.Utf8(reader_.Text(text));
            }
            break;
        }
        default: {
            const std::string_view text = CheckedText(reader_, item, At(where, value));
            w.Word(static_cast<uint32_t>(text.size()));
            w.Utf8(text);
            break;
        }
        }
    }

    const JsonReader &reader_;
    CompactDocument &document_;
    RecordWriter writer_;
    // Scratch lists kept as members so that their memory is used again for the next element. They
    // have to be separate: element_ is being walked while attributes_ is filled, and attributes_
    // while form_ and reference_ are.
    std::vector<Member> element_, attributes_, form_, reference_;
};

// Reads the document and checks it whole. The elements of "objects" are
// read and checked one at a time and go straight into the document's
// records, so that a large document never stands in memory as JSON; the
// other keys are checked once the text was read to its end, in the order
// of their keys.
Document CheckedDocument(std::string_view text, const std::string &source)
{
    Document document;
    document.source = source;
    auto compact = std::make_shared<CompactDocument>();
    JsonReader reader(text.data(), text.size());
    ElementChecker checker(reader, *compact);

    // What is known of one top-level key. A problem with its value is noted here and not thrown,
    // so that a syntax error further on in the text is reported first. Faults in elements of
    // "objects" and keys given twice are thrown at once.
    struct TopKey {
        std::string key;
        std::string problem;
        std::vector<std::shared_ptr<FaultRule>> faults;
    };
    std::vector<TopKey> keys;
    bool has_tree = false;
    // Fails if the value just read has a key twice anywhere inside. For "faults" the first step is
    // worded as the rule's number, as in fault 2, to match the messages of CheckedFaultRule.
    auto value_twice = [&](const std::string &key) {
        if (reader.duplicate_key == 0) return;
        const std::vector<Step> steps = StepsTo(reader, reader.duplicate_object);
        std::string place;
        size_t from = 0;
        if (key == "faults" && !steps.empty() && steps[0].array) {
            place = "fault " + std::to_string(steps[0].index);
            from = 1;
        } else if (!key.empty()) {
            place = Quoted(key);
        }
        Fail(source + ": " + GivenTwice(StepsText(steps, from, place), reader.Text(reader.duplicate_key)));
    };
    try {
        if (reader.Peek() != '{') {
            // Something other than an object is still read to its end, so that a broken text is
            // reported as a syntax error with its place, and a sound one as having the wrong
            // shape.
            reader.ReadValue();
            value_twice("");
            reader.SkipSpace();
            if (!reader.AtEnd()) throw JsonSyntaxError{reader.Offset(), JsonFault::Trailing};
            Fail(source + ": the document must be a JSON object");
        }
        reader.Expect('{', JsonFault::Value);
        // Looked at once, for the empty object. After a comma the loop goes straight on to read a
        // key, so a comma before the closing brace is a syntax error.
        bool more = reader.Peek() != '}';
        if (!more) reader.Expect('}', JsonFault::Key);
        while (more) {
            TopKey top;
            reader.ReadString(top.key);
            reader.Expect(':', JsonFault::Colon);
            // Comment keys are compared too, so "comment" given twice is refused like any other
            // key.
            for (const TopKey &seen : keys)
                if (seen.key == top.key) Fail(source + ": " + GivenTwice("", top.key));
            // Just an array is read element by element. Any other value of "objects" goes through
            // the general branch, which notes the problem.
            if (top.key == "objects" && reader.Peek() == '[') {
                reader.Expect('[', JsonFault::Value);
                size_t index = 0;
                bool elements = reader.Peek() != ']';
                if (!elements) reader.Expect(']', JsonFault::Value);
                while (elements) {
                    // Replaces the nodes of the element before, so each element must be checked
                    // before the loop comes round again.
                    reader.ReadValue();
                    try {
                        checker.Check(index++);
                    } catch (LoadError &error) {
                        // The checker doesn't know the source. The exception is caught by
                        // reference and thrown on with a bare throw, so the change to its text is
                        // kept.
                        error.text = source + ": " + error.text;
                        throw;
                    }
                    const char next = reader.Peek();
                    if (next == ']') {
                        reader.Expect(']', JsonFault::ArrayNext);
                        elements = false;
                    } else if (next == ',') {
                        reader.Expect(',', JsonFault::ArrayNext);
                    } else {
                        throw JsonSyntaxError{reader.Offset(), JsonFault::ArrayNext};
                    }
                }
            } else {
                reader.ReadValue();
                value_twice(top.key);
                const JsonNode &node = reader.nodes[0];
                if (top.key == "tree") {
                    has_tree = true;
                    if (node.kind != JsonKind::String) {
                        top.problem = source + ": \"tree\": expected a string";
                    } else if (reader.Text(node).find('\0') != std::string_view::npos) {
                        top.problem = source + ": \"tree\": a string holds a NUL";
                    } else {
                        document.tree = WideFromUtf8(std::string(reader.Text(node)));
                        // Both limits are in UTF-16 units, as for object names. The tree is stored
                        // even when it fails, but the noted problem keeps the document from being
                        // returned.
                        if (document.tree.empty() || document.tree.size() > kMaxNameUnits)
                            top.problem = source + ": \"tree\": a tree name of 1 to 256 characters";
                    }
                } else if (top.key == "max_values_per_part") {
                    document.has_max_values_per_part = true;
                    if (node.kind != JsonKind::Unsigned || node.unsigned_value > 0xFFFFFFFFull)
                        top.problem = source + ": \"max_values_per_part\": expected a number from 0 to 4294967295";
                    else
                        document.max_values_per_part = static_cast<uint32_t>(node.unsigned_value);
                } else if (top.key == "objects") {
                    top.problem = source + ": \"objects\" must be an array";
                } else if (top.key == "faults") {
                    if (node.kind != JsonKind::Array) {
                        top.problem = source + ": \"faults\" must be an array";
                    } else {
                        try {
                            // Node 0 is the array, so its first rule is node 1. The first bad rule
                            // ends the loop, and its message becomes the problem of the whole key.
                            for (uint32_t i = 0, rule = 1; i < node.count; ++i, rule = reader.nodes[rule].end)
                                top.faults.push_back(
                                    CheckedFaultRule(reader, rule, source + ": fault " + std::to_string(i)));
                        } catch (const LoadError &error) {
                            top.problem = error.text;
                        }
                    }
                } else if (!IsComment(top.key)) {
                    top.problem = source + ": unknown key " + Quoted(top.key);
                }
            }
            keys.push_back(std::move(top));
            const char next = reader.Peek();
            if (next == '}') {
                reader.Expect('}', JsonFault::ObjectNext);
                more = false;
            } else if (next == ',') {
                reader.Expect(',', JsonFault::ObjectNext);
            } else {
                throw JsonSyntaxError{reader.Offset(), JsonFault::ObjectNext};
            }
        }
        reader.SkipSpace();
        if (!reader.AtEnd()) throw JsonSyntaxError{reader.Offset(), JsonFault::Trailing};
    } catch (const JsonSyntaxError &error) {
        FailSyntax(text, source, error);
    }

    // Of several noted problems the one whose key sorts first is reported, whatever the order in
    // the text: with both "tree" and "faults" wrong it is "faults". Keys are unique by now, and
    // the rules in "faults" keep their own order.
    std::sort(keys.begin(), keys.end(), [](const TopKey &a, const TopKey &b) { return a.key < b.key; });
    for (const TopKey &top : keys) {
        if (!top.problem.empty()) Fail(top.problem);
        document.faults.insert(document.faults.end(), top.faults.begin(), top.faults.end());
    }
    // The last check, so a missing tree is reported when nothing else is wrong.
    if (!has_tree) Fail(source + ": \"tree\" missing");
    document.compact = std::move(compact);
    return document;
}

// The document's objects as Objects, for a store that takes them so.
void MaterializeObjects(Document &document)
{
    // Cleared first, so a second call builds the list anew and doesn't add to it. The compact
    // records stay in place beside the objects.
    document.objects.clear();
    document.objects.reserve(document.compact->records.size());
    for (const uint8_t *record : document.compact->records)
        document.objects.push_back(MaterializedObject(*document.compact, record, nullptr));
}

// Hands the document to the store; its fault rules count from here on.
void Publish(Document &document)
{
    std::string text;
    Store &store = CurrentStore();
    // Objects cost memory for every name and value, so they are built just for a store that can't
    // work from the compact records.
    if (!store.TakesCompactDocuments()) MaterializeObjects(document);
    // Must come before the two steps below: if the store refuses the document, its fault rules
    // aren't added and the process doesn't count as loaded.
    if (store.Load(document, text) != 0) Fail(text);
    AddFaultRules(document.faults);
    // Tells LoadEnvironmentOnce that a document is in place, so that it leaves the files of the
    // environment alone.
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
    // A limit set by a call is used without looking at the environment. Relaxed order is enough,
    // as the number guards no other data.
    if (limit != 0) return true;
    limit = kDefaultMaxFileBytes;
    const char *setting = std::getenv(qmcommon::kDirectoryMaxBytes);
    if (!setting || !*setting) return true;
    uint64_t n = 0;
    for (const char *c = setting; *c; ++c) {
        // The bound on n is tested before the multiplication. (UINT64_MAX - 9) / 10 is
        // 1844674407370955160, and ten times that plus a 9 still fits in 64 bits. Signs, spaces
        // and units such as 1G are refused by the digit test.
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

int32_t Load(std::string_view text, const std::string &source)
{
    try {
        // Everything is built in this local document. An exception while checking destroys it, and
        // the store hasn't been touched.
        Document document = CheckedDocument(text, source);
        Publish(document);
        return 0;
    } catch (const LoadError &error) {
        SetLastError(error.text);
    } catch (const std::bad_alloc &) {
        // Putting this message together allocates and may itself throw. An exception from a
        // handler isn't caught by the handlers beside it, which is why the callers of Load have a
        // catch-all of their own.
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
    // Has to come before the path is made into a std::string, which must not be given a null
    // pointer.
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
    // Follows symbolic links, so a link to a regular file is accepted.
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
    // Closes the file on every way out from here on, the early returns and exceptions included.
    struct Closer {
        std::FILE *file;
        ~Closer() { std::fclose(file); }
    } closer{file};
    if (StatusOfFile(file, status) != 0 || (status.st_mode & S_IFMT) != S_IFREG) {
        SetLastError(source + ": not a regular file");
        return DIRSIM_ERR_LOAD;
    }
    // A negative size is taken as 0. The file is still read, by the chunk loop further down, and
    // is held to the limit there.
    const uint64_t size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    if (size > limit) {
        SetLastError(too_large);
        return DIRSIM_ERR_LOAD;
    }
    try {
        text.clear();
        text.resize(static_cast<size_t>(size));
        size_t got = 0;
        // fread may return less than asked for, so it is repeated until the expected size is
        // reached. 0 means the end or an error, and ferror below tells which.
        while (got < text.size()) {
            const size_t n = std::fread(&text[got], 1, text.size() - got, file);
            if (n == 0) break;
            got += n;
        }
        if (std::ferror(file)) {
            SetLastError(source + ": cannot read the file");
            return DIRSIM_ERR_LOAD;
        }
        // A file that shrank after its size was taken gives fewer bytes; without this the text
        // would end in zero bytes.
        text.resize(got);
        // A file that grew since its size was taken: read on, up to the limit.
        char chunk[65536];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            // Tested before the chunk is added, so the text itself stays within the limit.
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
        // Assigning a new string gives the large buffer back, which clear() need not do, and so
        // leaves memory for the message.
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
        // Reached when memory runs out outside the handlers further in, for instance while the
        // path is copied or a message is put together. The path may still be null here.
        SetLastError(OutOfMemory(path ? path : "a directory file"));
        return DIRSIM_ERR_OUT_OF_MEMORY;
    }
}

} // namespace

// Reads and checks a file as LoadFile does but publishes nothing: the store, the fault rules and
// the loaded mark stay as they were. The objects are always built, since the caller gets the
// document itself. On false the reason is in the last error.
bool ReadDocumentFile(const char *path, Document &document)
{
    try {
        std::string text;
        if (ReadFileText(path, text) != 0) return false;
        document = CheckedDocument(text, path);
        MaterializeObjects(document);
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

// Reads one attribute in the form that AttributeToJson writes. Failure is just false: the last
// error isn't set, and `attribute` may be left partly filled. Running out of memory isn't caught
// here and goes on to the caller.
bool AttributeFromJson(const std::string &text, Attribute &attribute)
{
    try {
        JsonReader reader(text.data(), text.size());
        reader.ReadValue();
        reader.SkipSpace();
        if (!reader.AtEnd() || reader.nodes[0].kind != JsonKind::Object) return false;
        std::vector<Member> members, scratch;
        MembersOf(reader, 0, members);
        const Member *name = FindMember(members, "name");
        const Member *syntax = FindMember(members, "syntax");
        const Member *per_part = FindMember(members, "values_per_part");
        const Member *values = FindMember(members, "values");
        if (!name || !syntax || !values || reader.nodes[values->value].kind != JsonKind::Array) return false;
        // The checks need a way to word the place, but their messages are dropped here, so an
        // empty one does.
        auto nowhere = [] { return std::string(); };
        attribute = Attribute();
        attribute.name = WideFromUtf8(std::string(CheckedText(reader, name->value, nowhere)));
        if (attribute.name.empty() || attribute.name.size() > kMaxAttributeNameUnits) return false;
        attribute.folded = Fold(attribute.name);
        attribute.syntax = CheckedCount(reader, syntax->value, nowhere);
        if (!IsKnownSyntax(attribute.syntax)) return false;
        if (per_part) attribute.values_per_part = CheckedCount(reader, per_part->value, nowhere);
        const JsonNode &list = reader.nodes[values->value];
        attribute.values.reserve(list.count);
        for (uint32_t i = 0, item = values->value + 1; i < list.count; ++i, item = reader.nodes[item].end) {
            try {
                attribute.values.push_back(CheckedValue(reader, attribute.syntax, item, scratch, nowhere));
            } catch (const LoadError &) {
                // A value that can't be read keeps its place in the list, marked with an error.
                // One bad value thus spoils neither the attribute nor the positions and number of
                // the others.
                Value failed;
                failed.error = DIRSIM_ERR_BAD_VALUE;
                attribute.values.push_back(std::move(failed));
            }
        }
        return true;
    } catch (const JsonSyntaxError &) {
    } catch (const LoadError &) {
    }
    return false;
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
                // The high half of the byte comes first, as the readers of hex expect: 63 is 3 and
                // 15, so "3f".
                hex.push_back(kDigits[byte >> 4]);
                hex.push_back(kDigits[byte & 15]);
            }
            values.push_back(hex);
            break;
        }
        case DIR_SYNTAX_POLICY_REFERENCE: {
            json reference = json::object();
            reference["flags"] = value.number;
            // null for an absent text and "" for an empty one, which CheckedReference keeps apart
            // when the text is read back.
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
    // dump() throws if a string isn't valid UTF-8, so callers must be ready for an exception.
    return node.dump();
}

void SetLastError(const std::string &text)
{
    try {
        t_last_error = text;
    } catch (...) {
        // This runs inside exception handlers and must not throw. If there is no memory for the
        // text, an empty last error is left, not the stale one of an earlier call.
        t_last_error.clear();
    }
}

void LoadEnvironmentOnce()
{
    static std::once_flag once;
    // Other threads that arrive meanwhile wait here until the files are loaded, so none goes on
    // with half of them.
    std::call_once(once, [] {
        // A document loaded by a call beforehand takes the place of the environment's files. A
        // load that failed doesn't count, since the mark is set at the end of Publish.
        if (g_loaded_once.load()) return;
        const char *list = std::getenv(qmcommon::kDirectoryList);
        if (!list || !*list) return;
        // The LDAP URIs chose the store; the files go into it.
        std::vector<std::string> uris, paths;
        SplitDirectoryList(list, uris, paths);
        // A file that fails is reported on stderr and the next one is still tried; nobody called
        // for this load, so there is no result to return.
        for (const std::string &path : paths)
            if (LoadFile(path.c_str()) != 0)
                std::fprintf(stderr, "dirwin32: QM_DIRECTORY: %s\n", t_last_error.c_str());
    });
}

} // namespace dirwin32

extern "C" int32_t DirSimLoadFile(const char *path)
{
    return dirwin32::LoadFile(path);
}

extern "C" int32_t DirSimLoadJson(const char *text, size_t length)
{
    if (!text) {
        dirwin32::SetLastError("DirSimLoadJson: no text");
        return DIRSIM_ERR_LOAD;
    }
    try {
        // The length is given, so the text need not end in a NUL. The limit on file sizes isn't
        // applied to it.
        return dirwin32::Load(std::string_view(text, length), "JSON text");
    } catch (...) {
        dirwin32::SetLastError(dirwin32::OutOfMemory("JSON text"));
        return DIRSIM_ERR_OUT_OF_MEMORY;
    }
}

extern "C" void DirSimSetMaxFileBytes(uint64_t bytes)
{
    // Counts from the next file that is read. 0 removes the limit set here and brings back the
    // environment's or the default.
    dirwin32::g_max_file_bytes.store(bytes, std::memory_order_relaxed);
}

extern "C" int32_t DirSimAddFault(const char *rule_json)
{
    if (!rule_json) {
        dirwin32::SetLastError("DirSimAddFault: no rule");
        return DIRSIM_ERR_LOAD;
    }
    try {
        // The reader works on this copy and the messages quote from it, so it has to outlive both.
        const std::string text(rule_json);
        dirwin32::JsonReader reader(text.data(), text.size());
        try {
            reader.ReadValue();
            reader.SkipSpace();
            if (!reader.AtEnd()) throw dirwin32::JsonSyntaxError{reader.Offset(), dirwin32::JsonFault::Trailing};
        } catch (const dirwin32::JsonSyntaxError &error) {
            dirwin32::FailSyntax(text, "fault rule", error);
        }
        // CheckedFaultRule doesn't look for repeated keys, and for rules in a document it is
        // CheckedDocument that does so; here it has to be done before the rule is checked.
        if (reader.duplicate_key != 0)
            dirwin32::Fail("fault rule: " +
                           dirwin32::GivenTwice(dirwin32::StepsText(dirwin32::StepsTo(reader, reader.duplicate_object), 0, ""),
                                                reader.Text(reader.duplicate_key)));
        auto rule = dirwin32::CheckedFaultRule(reader, 0, "fault rule");
        // The rule is added once it is complete, so a faulty text leaves the rules in force as
        // they were.
        dirwin32::AddFaultRules({rule});
        return 0;
    } catch (const dirwin32::LoadError &error) {
        dirwin32::SetLastError(error.text);
    } catch (...) {
        dirwin32::SetLastError("DirSimAddFault: out of memory");
    }
    return DIRSIM_ERR_LOAD;
}

extern "C" const char *DirSimLastError(void)
{
    // The pointer is into this thread's string. It holds until the thread sets another error or
    // ends, so a caller that wants to keep the text must copy it.
    return dirwin32::t_last_error.c_str();
}
