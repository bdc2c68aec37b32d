// A JSON reader for directory files: reads one value at a time into a flat
// list of nodes (reused from value to value, so that reading the elements
// of a long array takes no memory per element), accepts exactly RFC 8259
// JSON (UTF-8 checked, a leading byte order mark skipped, as the nlohmann
// parser does) and finds keys given twice in one object. A syntax error
// throws JsonSyntaxError with its byte offset.
#ifndef DIRWIN32_JSON_TEXT_H
#define DIRWIN32_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dirwin32 {

struct JsonSyntaxError {
    size_t offset;
};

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
    // Moves past c (after white space), else a syntax error.
    void Expect(char c);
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
    [[noreturn]] void Fail(size_t offset) const { throw JsonSyntaxError{offset}; }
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
