// The tool's JSON writer.
#include "json_writer.h"

#include <cstdio>
#include <stdexcept>

namespace qmtool {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0.
size_t Utf8SequenceAt(std::string_view text, size_t at)
{
    // Going through unsigned char matters: where plain char is signed, a byte such as 0xE2 would
    // be negative and miss every range test below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    uint32_t code_point;
    if (lead < 0x80) return 1;
    // The ranges shut out leads that no valid text has: 0xC0 and 0xC1 could only start overlong
    // forms of ASCII, and 0xF5 and above would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(at + k) & 0x3F);
    }
    // What the lead byte alone cannot rule out: overlong forms, surrogates and values past the
    // last code point. E0 80 80 decodes to 0, below 0x800, and ED A0 80 to 0xD800, so both give 0.
    if ((length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000) ||
        code_point > 0x10FFFF || (code_point >= 0xD800 && code_point < 0xE000))
        return 0;
    return length;
}

} // namespace

std::string JsonWriter::Quote(std::string_view text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        switch (c) {
        case '"': out += "\\\""; ++at; continue;
        case '\\': out += "\\\\"; ++at; continue;
        case '\b': out += "\\b"; ++at; continue;
        case '\f': out += "\\f"; ++at; continue;
        case '\n': out += "\\n"; ++at; continue;
        case '\r': out += "\\r"; ++at; continue;
        case '\t': out += "\\t"; ++at; continue;
        default: break;
        }
        // The longest escape is six characters and the closing zero, so eight bytes are enough.
        // 0x7F is escaped too, though JSON would allow it as it is.
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++at;
            continue;
        }
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    out += '"';
    return out;
}

void JsonWriter::NewLine()
{
    // The indent comes from the levels open now, so a closing bracket lines up with its opener
    // only because the End methods pop their level first.
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::BeforeValue()
{
    // A value after a key stands on the key's line, and Key has already written the comma and
    // counted the member.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) {
        if (!out_.empty()) throw std::logic_error("JSON: a second document");
        return;
    }
    Level &level = levels_.back();
    if (level.is_object) throw std::logic_error("JSON: a member without a key");
    // The count is tested before it is raised, so the first element gets no comma and each later
    // one does.
    if (level.members++ != 0) out_ += ',';
    NewLine();
}

JsonWriter &JsonWriter::Key(std::string_view name)
{
    // The test of after_key_ also refuses two keys in a row, which would leave the first without a
    // value.
    if (levels_.empty() || !levels_.back().is_object || after_key_)
        throw std::logic_error("JSON: a key outside an object");
    if (levels_.back().members++ != 0) out_ += ',';
    NewLine();
    out_ += Quote(name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

JsonWriter &JsonWriter::BeginObject()
{
    BeforeValue();
    out_ += '{';
    levels_.push_back({true, 0});
    return *this;
}

JsonWriter &JsonWriter::EndObject()
{
    if (levels_.empty() || !levels_.back().is_object || after_key_)
        throw std::logic_error("JSON: no object to close");
    // Read before the level is popped; an object without members is then closed on the same line,
    // as {}.
    const bool had_members = levels_.back().members != 0;
    levels_.pop_back();
    if (had_members) NewLine();
    out_ += '}';
    return *this;
}

JsonWriter &JsonWriter::BeginArray()
{
    BeforeValue();
    out_ += '[';
    levels_.push_back({false, 0});
    return *this;
}

JsonWriter &JsonWriter::EndArray()
{
    if (levels_.empty() || levels_.back().is_object)
        throw std::logic_error("JSON: no array to close");
    const bool had_members = levels_.back().members != 0;
    levels_.pop_back();
    if (had_members) NewLine();
    out_ += ']';
    return *this;
}

JsonWriter &JsonWriter::String(std::string_view text)
{
    BeforeValue();
    out_ += Quote(text);
    return *this;
}

JsonWriter &JsonWriter::Number(int64_t value)
{
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter &JsonWriter::Bool(bool value)
{
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::Null()
{
    BeforeValue();
    out_ += "null";
    return *this;
}

std::string JsonWriter::Text() const
{
    // An open level, a key still waiting for its value and an empty document are all refused, so a
    // half-written document cannot be printed.
    if (!levels_.empty() || after_key_ || out_.empty())
        throw std::logic_error("JSON: the document is not finished");
    return out_ + "\n";
}

} // namespace qmtool
