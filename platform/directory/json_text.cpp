// The directory files' JSON reader (json_text.h).
#include "json_text.h"

#include <algorithm>

#include "dirwin32_internal.h"

namespace dirwin32 {

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

namespace {

bool AtTextEnd(std::string_view text, size_t offset)
{
    return offset >= text.size() || text[offset] == '\0';
}

std::string Hex2(unsigned char c)
{
    static const char kDigits[] = "0123456789ABCDEF";
    return {kDigits[c >> 4], kDigits[c & 15]};
}

// The byte at a syntax error, as the message names it.
std::string Unexpected(std::string_view text, size_t offset)
{
    if (AtTextEnd(text, offset)) return "unexpected end of input";
    const unsigned char c = static_cast<unsigned char>(text[offset]);
    if (c >= 0x20 && c < 0x7F) return std::string("unexpected '") + static_cast<char>(c) + "'";
    return "unexpected byte 0x" + Hex2(c);
}

unsigned char ByteAt(std::string_view text, size_t offset)
{
    return offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
}

} // namespace

std::string JsonSyntaxWords(std::string_view text, const JsonSyntaxError &error)
{
    const std::string unexpected = Unexpected(text, error.offset);
    switch (error.fault) {
    case JsonFault::Value: return "syntax error while parsing value - " + unexpected + "; expected '[', '{', or a literal";
    case JsonFault::Key: return "syntax error while parsing object key - " + unexpected + "; expected string literal";
    case JsonFault::Colon: return "syntax error while parsing object separator - " + unexpected + "; expected ':'";
    case JsonFault::ObjectNext: return "syntax error while parsing object - " + unexpected + "; expected ',' or '}'";
    case JsonFault::ArrayNext: return "syntax error while parsing array - " + unexpected + "; expected ',' or ']'";
    case JsonFault::Trailing: return "syntax error while parsing value - " + unexpected + "; expected end of input";
    case JsonFault::Literal: return "syntax error while parsing value - invalid literal";
    case JsonFault::Number: return "syntax error while parsing value - invalid number: " + unexpected + "; expected a digit";
    case JsonFault::ControlInString:
        return "syntax error while parsing value - invalid string: control character U+00" +
               Hex2(ByteAt(text, error.offset)) + " must be escaped";
    case JsonFault::Escape: return "syntax error while parsing value - invalid string: unknown escape after a backslash";
    case JsonFault::UnicodeEscape:
        return "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits";
    case JsonFault::HighSurrogate:
        return "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
               "U+DC00..U+DFFF";
    case JsonFault::LowSurrogate:
        return "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
               "U+D800..U+DBFF";
    case JsonFault::Utf8:
        return "syntax error while parsing value - invalid string: ill-formed UTF-8 at byte 0x" +
               Hex2(ByteAt(text, error.offset));
    case JsonFault::OpenString: return "syntax error while parsing value - invalid string: missing closing quote";
    }
    return "syntax error";
}


JsonReader::JsonReader(const char *text, size_t size) : text_(text), size_(size)
{
    // A byte order mark at the start is passed over.
    if (size_ >= 3 && static_cast<unsigned char>(text_[0]) == 0xEF &&
        static_cast<unsigned char>(text_[1]) == 0xBB && static_cast<unsigned char>(text_[2]) == 0xBF)
        at_ = 3;
}

void JsonReader::SkipSpace()
{
    while (at_ < size_ && IsSpace(text_[at_])) ++at_;
}

char JsonReader::Peek()
{
    SkipSpace();
    return at_ < size_ ? text_[at_] : 0;
}

void JsonReader::Expect(char c, JsonFault fault)
{
    SkipSpace();
    if (at_ >= size_ || text_[at_] != c) Fail(at_, fault);
    ++at_;
}

// A string from its opening quote: its bytes checked as UTF-8, escapes
// decoded into `out` when there are any (else out is left alone and the
// text lies in the document at the returned offset).
void JsonReader::ReadStringNode(JsonNode &node)
{
    ++at_; // the quote
    const size_t start = at_;
    // The common case: printable ASCII up to the closing quote.
    while (at_ < size_) {
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            node.kind = JsonKind::String;
            node.decoded = false;
            node.text = start;
            node.size = static_cast<uint32_t>(at_ - start);
            ++at_;
            return;
        }
        if (c < 0x20 || c == '\\' || c >= 0x80) break;
        ++at_;
    }
    // Escapes or non-ASCII text: checked (and decoded) byte by byte.
    const size_t decoded_start = buffer_.size();
    buffer_.append(text_ + start, at_ - start);
    bool escaped = false;
    const size_t plain_start = start;
    while (true) {
        if (at_ >= size_) Fail(at_, JsonFault::OpenString);
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            ++at_;
            break;
        }
        if (c < 0x20) Fail(at_, JsonFault::ControlInString);
        if (c == '\\') {
            escaped = true;
            if (at_ + 1 >= size_) Fail(at_ + 1, JsonFault::OpenString);
            const char e = text_[at_ + 1];
            at_ += 2;
            switch (e) {
            case '"': buffer_.push_back('"'); break;
            case '\\': buffer_.push_back('\\'); break;
            case '/': buffer_.push_back('/'); break;
            case 'b': buffer_.push_back('\b'); break;
            case 'f': buffer_.push_back('\f'); break;
            case 'n': buffer_.push_back('\n'); break;
            case 'r': buffer_.push_back('\r'); break;
            case 't': buffer_.push_back('\t'); break;
            case 'u': {
                auto four = [&]() -> uint32_t {
                    uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (at_ >= size_ || HexValue(text_[at_]) < 0) Fail(at_, JsonFault::UnicodeEscape);
                        const int h = HexValue(text_[at_]);
                        v = v * 16 + static_cast<uint32_t>(h);
                        ++at_;
                    }
                    return v;
                };
                uint32_t code = four();
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (at_ + 1 >= size_ || text_[at_] != '\\' || text_[at_ + 1] != 'u')
                        Fail(at_, JsonFault::HighSurrogate);
                    at_ += 2;
                    const uint32_t low = four();
                    if (low < 0xDC00 || low > 0xDFFF) Fail(at_, JsonFault::HighSurrogate);
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    Fail(at_, JsonFault::LowSurrogate);
                }
                AppendUtf8(buffer_, code);
                break;
            }
            default:
                Fail(at_ - 1, JsonFault::Escape);
            }
            continue;
        }
        if (c < 0x80) {
            buffer_.push_back(static_cast<char>(c));
            ++at_;
            continue;
        }
        // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, at most
        // U+10FFFF. The place of a fault is the byte that cannot go on, or a
        // lead byte that starts nothing.
        const unsigned char *const bytes = reinterpret_cast<const unsigned char *>(text_);
        const qmcommon::Utf8Step step = qmcommon::NextUtf8(bytes + at_, bytes + size_);
        if (step.point == qmcommon::kNoCodePoint)
            Fail(at_ + (qmcommon::IsUtf8Lead(c) ? step.taken : 0), JsonFault::Utf8);
        buffer_.append(text_ + at_, step.taken);
        at_ += step.taken;
    }
    node.kind = JsonKind::String;
    if (escaped) {
        node.decoded = true;
        node.text = decoded_start;
        node.size = static_cast<uint32_t>(buffer_.size() - decoded_start);
    } else {
        buffer_.resize(decoded_start);
        node.decoded = false;
        node.text = plain_start;
        node.size = static_cast<uint32_t>(at_ - 1 - plain_start);
    }
}

void JsonReader::ReadString(std::string &out)
{
    SkipSpace();
    if (at_ >= size_ || text_[at_] != '"') Fail(at_, JsonFault::Key);
    const size_t mark = buffer_.size();
    JsonNode node;
    ReadStringNode(node);
    out.assign(Text(node));
    buffer_.resize(mark);
}

// A number as the nlohmann parser reads it: a whole number without a
// fraction or exponent is unsigned (no sign) or signed (a minus sign),
// and one that does not fit 64 bits is a float.
void JsonReader::ReadNumber(JsonNode &node)
{
    bool negative = false;
    if (text_[at_] == '-') {
        negative = true;
        ++at_;
    }
    if (at_ >= size_ || text_[at_] < '0' || text_[at_] > '9') Fail(at_, JsonFault::Number);
    uint64_t magnitude = 0;
    bool overflow = false;
    if (text_[at_] == '0') {
        ++at_;
    } else {
        while (at_ < size_ && text_[at_] >= '0' && text_[at_] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
            if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
            magnitude = magnitude * 10 + digit;
            ++at_;
        }
    }
    bool whole = true;
    if (at_ < size_ && text_[at_] == '.') {
        whole = false;
        ++at_;
        if (at_ >= size_ || text_[at_] < '0' || text_[at_] > '9') Fail(at_, JsonFault::Number);
        while (at_ < size_ && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    if (at_ < size_ && (text_[at_] == 'e' || text_[at_] == 'E')) {
        whole = false;
        ++at_;
        if (at_ < size_ && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
        if (at_ >= size_ || text_[at_] < '0' || text_[at_] > '9') Fail(at_, JsonFault::Number);
        while (at_ < size_ && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    if (!whole || overflow || (negative && magnitude > (uint64_t(1) << 63))) {
        node.kind = JsonKind::Float;
    } else if (negative) {
        node.kind = JsonKind::Integer;
        node.integer = magnitude == (uint64_t(1) << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        node.kind = JsonKind::Unsigned;
        node.unsigned_value = magnitude;
    }
}

// The first key given twice among an object's members: the first one (in
// the text) that an earlier one repeats.
void JsonReader::CheckKeys(uint32_t object)
{
    if (duplicate_key != 0 || nodes[object].count < 2) return;
    keys_.clear();
    for (uint32_t key = object + 1, i = 0; i < nodes[object].count; ++i, key = nodes[key + 1].end)
        keys_.push_back({Text(key), key});
    uint32_t first_repeat = 0;
    if (keys_.size() <= 16) {
        for (size_t i = 1; i < keys_.size() && first_repeat == 0; ++i)
            for (size_t j = 0; j < i; ++j)
                if (keys_[i].text == keys_[j].text) {
                    first_repeat = keys_[i].node;
                    break;
                }
    } else {
        // Sorted by text, then by place: in each run of one text the second
        // is its first repeat.
        std::sort(keys_.begin(), keys_.end(), [](const Key &a, const Key &b) {
            return a.text != b.text ? a.text < b.text : a.node < b.node;
        });
        for (size_t i = 1; i < keys_.size(); ++i)
            if (keys_[i].text == keys_[i - 1].text && (i < 2 || keys_[i - 2].text != keys_[i].text) &&
                (first_repeat == 0 || keys_[i].node < first_repeat))
                first_repeat = keys_[i].node;
    }
    if (first_repeat == 0) return;
    duplicate_object = object;
    duplicate_key = first_repeat;
}

void JsonReader::ReadValue()
{
    nodes.clear();
    buffer_.clear();
    open_.clear();
    duplicate_object = duplicate_key = 0;
    for (;;) {
        // A value: a scalar, or the start of an array or object.
        SkipSpace();
        if (at_ >= size_) Fail(at_, JsonFault::Value);
        const uint32_t index = static_cast<uint32_t>(nodes.size());
        nodes.emplace_back();
        JsonNode &node = nodes.back();
        const char c = text_[at_];
        bool opened = false;
        switch (c) {
        case '{':
        case '[':
            ++at_;
            node.kind = c == '{' ? JsonKind::Object : JsonKind::Array;
            open_.push_back(index);
            opened = true;
            break;
        case '"':
            ReadStringNode(node);
            break;
        case 't':
        case 'f':
        case 'n': {
            const char *word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            const size_t length = c == 'f' ? 5 : 4;
            for (size_t k = 0; k < length; ++k)
                if (at_ + k >= size_ || text_[at_ + k] != word[k]) Fail(at_ + k, JsonFault::Literal);
            at_ += length;
            node.kind = c == 'n' ? JsonKind::Null : JsonKind::Boolean;
            node.boolean = c == 't';
            break;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9'))
                ReadNumber(node);
            else
                Fail(at_, JsonFault::Value);
        }
        if (!opened) nodes[index].end = index + 1;

        // What follows: the first member of an opened container, the next
        // one, or the container's end (and so on outwards).
        bool empty_allowed = opened;
        for (;;) {
            if (open_.empty()) return;
            const uint32_t container = open_.back();
            const bool object = nodes[container].kind == JsonKind::Object;
            SkipSpace();
            const JsonFault next_fault = empty_allowed ? (object ? JsonFault::Key : JsonFault::Value)
                                                       : (object ? JsonFault::ObjectNext : JsonFault::ArrayNext);
            if (at_ >= size_) Fail(at_, next_fault);
            const char next = text_[at_];
            if (empty_allowed) {
                empty_allowed = false;
                if (next == (object ? '}' : ']')) {
                    ++at_;
                    nodes[container].end = static_cast<uint32_t>(nodes.size());
                    open_.pop_back();
                    continue;
                }
            } else if (next == ',') {
                ++at_;
            } else if (next == (object ? '}' : ']')) {
                ++at_;
                nodes[container].end = static_cast<uint32_t>(nodes.size());
                open_.pop_back();
                if (object) CheckKeys(container);
                continue;
            } else {
                Fail(at_, next_fault);
            }
            ++nodes[container].count;
            if (object) {
                SkipSpace();
                if (at_ >= size_ || text_[at_] != '"') Fail(at_, JsonFault::Key);
                nodes.emplace_back();
                ReadStringNode(nodes.back());
                nodes.back().end = static_cast<uint32_t>(nodes.size());
                Expect(':', JsonFault::Colon);
            }
            break; // read the member's value
        }
    }
}

} // namespace dirwin32
