// A JSON reader for directory files: reads one value at a time into a flat
// list of nodes (reused from value to value, so that reading the elements
// of a long array takes no memory per element), accepts exactly RFC 8259
// JSON (UTF-8 checked, a leading byte order mark skipped, as the nlohmann
// parser does) and finds keys given twice in one object. A syntax error
// throws JsonSyntaxError with its byte offset and what was wrong there.
#ifndef DIRWIN32_JSON_TEXT_H
#define DIRWIN32_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dirwin32 {

// What a syntax error found at its place.
enum class JsonFault : uint8_t {
    Value,           // no value where one must stand
    Key,             // no key (a string) where an object's member begins
    Colon,           // no ':' after a key
    ObjectNext,      // neither ',' nor '}' after a member
    ArrayNext,       // neither ',' nor ']' after an element
    Trailing,        // text after the document's value
    Literal,         // a word that is not true, false or null
    Number,          // a number cut short (after '-', '.', 'e')
    ControlInString, // a control character not escaped
    Escape,          // an unknown escape
    UnicodeEscape,   // \u without four hex digits
    HighSurrogate,   // \uD800-\uDBFF without its low half
    LowSurrogate,    // \uDC00-\uDFFF alone
    Utf8,            // bytes that are no UTF-8
    OpenString,      // no closing quote
};

struct JsonSyntaxError {
    size_t offset;
    JsonFault fault;
};

// "syntax error while parsing ..." for an error in `text`: what stands at
// its place (the offending byte, or the end of the text) and what was
// expected there.
std::string JsonSyntaxWords(std::string_view text, const JsonSyntaxError &error);

enum class JsonKind : uint8_t { Null, Boolean, Unsigned, Integer, Float, String, Array, Object };

struct JsonNode {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    bool decoded = false; // a string with escapes: its text is in the reader's own buffer
    uint32_t count = 0;   // an array's elements, an object's members (key and value)
    uint32_t end = 0;     // the index after this node and everything in it
    size_t text = 0;      // a string's text: offset in the document, or in the buffer
    uint32_t size = 0;    // a string's bytes
    union {
        uint64_t unsigned_value;
        int64_t integer;
    };
    JsonNode() : unsigned_value(0) {}
};

class JsonReader {
public:
    JsonReader(const char *text, size_t size);

    // Reads the next value into nodes (cleared first); its node is nodes[0].
    // The first key given twice in one of its objects, if any, is kept in
    // duplicate_object / duplicate_key (node indices), else duplicate_key is 0.
    void ReadValue();
    void SkipSpace();
    // The end of the text, or a NUL byte (where the nlohmann parser's input
    // ends too: a C string's terminator counted in the length).
    bool AtEnd() const { return at_ == size_ || text_[at_] == '\0'; }
    // The next character after white space, without moving on; 0 at the end.
    char Peek();
    // Moves past c (after white space), else a syntax error of that fault.
    void Expect(char c, JsonFault fault);
    // Reads a string (at a '"') into out, decoded.
    void ReadString(std::string &out);
    size_t Offset() const { return at_; }

    std::string_view Text(const JsonNode &node) const
    {
        return {(node.decoded ? buffer_.data() : text_) + node.text, node.size};
    }
    std::string_view Text(uint32_t node) const { return Text(nodes[node]); }

    // Children: the first is node + 1, the next one after c is nodes[c].end.
    std::vector<JsonNode> nodes;
    uint32_t duplicate_object = 0;
    uint32_t duplicate_key = 0;

private:
    [[noreturn]] static void Fail(size_t offset, JsonFault fault) { throw JsonSyntaxError{offset, fault}; }
    void ReadScalarOrOpen(std::vector<uint32_t> &open);
    void ReadStringNode(JsonNode &node);
    void ReadNumber(JsonNode &node);
    void CheckKeys(uint32_t object);

    const char *text_;
    size_t size_;
    size_t at_ = 0;
    std::string buffer_; // decoded strings of the current value
    std::vector<uint32_t> open_;
    struct Key {
        std::string_view text;
        uint32_t node;
    };
    std::vector<Key> keys_;
};

} // namespace dirwin32

#endif
