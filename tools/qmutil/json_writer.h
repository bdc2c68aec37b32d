// A small writer of one JSON document, for the tool's --json output: objects,
// arrays, strings, numbers, booleans and null, indented two blanks a level.
// Strings are taken as UTF-8; a byte that is not part of valid UTF-8 is
// written as U+FFFD, so the document is always valid JSON.
#ifndef QMUTIL_JSON_WRITER_H
#define QMUTIL_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmtool {

class JsonWriter {
public:
    JsonWriter &BeginObject();
    JsonWriter &EndObject();
    JsonWriter &BeginArray();
    JsonWriter &EndArray();

    // The name of the next member of the current object.
    JsonWriter &Key(std::string_view name);

    JsonWriter &String(std::string_view text);
    JsonWriter &Number(int64_t value);
    JsonWriter &Bool(bool value);
    JsonWriter &Null();

    // Key and value in one call.
    JsonWriter &Member(std::string_view name, std::string_view text) { return Key(name).String(text); }
    JsonWriter &Member(std::string_view name, const char *text) { return Key(name).String(text); }
    JsonWriter &Member(std::string_view name, const std::string &text) { return Key(name).String(text); }
    JsonWriter &Member(std::string_view name, int64_t value) { return Key(name).Number(value); }
    JsonWriter &Member(std::string_view name, int32_t value) { return Key(name).Number(value); }
    JsonWriter &Member(std::string_view name, uint32_t value) { return Key(name).Number(value); }
    JsonWriter &Member(std::string_view name, bool value) { return Key(name).Bool(value); }

    // The document, ending in a newline, once every object and array is
    // closed.
    std::string Text() const;

    // `text` as a JSON string literal, quotes included.
    static std::string Quote(std::string_view text);

private:
    struct Level {
        bool is_object;
        uint32_t members;
    };
    void BeforeValue();
    void NewLine();

    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

} // namespace qmtool

#endif
