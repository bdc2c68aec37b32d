// Helpers of the directory client suites: read an object through the
// operations as the library does, part by part, and render what came back.
#ifndef DIRECTORY_SUPPORT_H
#define DIRECTORY_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qmtest.h"

// One attribute of one reply part, its values rendered as text: syntaxes 1
// and 2 the string, 8 the number in decimal, 9 the bytes in hex, 15
// "flags|target|class" with "-" for an absent string.
struct PartAttribute {
    std::string name;
    uint32_t syntax = 0;
    std::vector<std::string> values;
    bool operator==(const PartAttribute &other) const
    {
        return name == other.name && syntax == other.syntax && values == other.values;
    }
};
using Part = std::vector<PartAttribute>;

inline std::ostream &operator<<(std::ostream &out, const PartAttribute &attribute)
{
    out << attribute.name << "(" << attribute.syntax << ")[";
    for (size_t i = 0; i < attribute.values.size(); ++i)
        out << (i ? ", " : "") << attribute.values[i];
    return out << "]";
}

inline std::string Hex(const uint8_t *bytes, size_t count)
{
    std::string out;
    char digits[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

inline std::string Render(uint32_t syntax, const uint8_t *block)
{
    switch (syntax) {
    case DIR_SYNTAX_NUMBER: {
        uint32_t n;
        std::memcpy(&n, block, sizeof n);
        return std::to_string(n);
    }
    case DIR_SYNTAX_COUNTED_BYTES: {
        DirCountedBytes counted;
        std::memcpy(&counted, block, sizeof counted);
        return Hex(counted.data, counted.length);
    }
    case DIR_SYNTAX_POLICY_REFERENCE: {
        DirPolicyReference reference;
        std::memcpy(&reference, block, sizeof reference);
        return std::to_string(reference.flags) + "|" +
               (reference.target ? Narrow(reference.target) : "-") + "|" +
               (reference.class_name ? Narrow(reference.class_name) : "-");
    }
    default:
        return Narrow(reinterpret_cast<const QMWCHAR *>(block));
    }
}

// A context and the two transfer buffers of one read, released when the
// object goes.
class Reader {
public:
    explicit Reader(const QMWCHAR *tree, uint32_t reply_size = DIR_TRANSFER_BUFFER_SIZE)
        : context_(tree)
    {
        EXPECT_EQ(0, AllocateTransferBuffer(reply_size, &reply_));
        EXPECT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request_));
    }
    ~Reader()
    {
        ReleaseTransferBuffer(request_);
        ReleaseTransferBuffer(reply_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    DirContext context() const { return context_.get(); }
    DirBuffer request() const { return request_; }
    DirBuffer reply() const { return reply_; }

    void Request(const std::vector<std::string> &attributes)
    {
        EXPECT_EQ(0, PrepareRequest(context(), DIR_REQUEST_READ, request_));
        for (const std::string &attribute : attributes)
            EXPECT_EQ(0, RequestAttribute(context(), request_, Wide(attribute).c_str()));
    }

    // One ReadEntry call; the reply is walked into part.
    int32_t ReadPart(const std::string &object, int32_t &iteration, Part &part)
    {
        const int32_t code = ReadEntry(context(), Wide(object).c_str(), DIR_INFO_NAMES_AND_VALUES,
                                       0, request_, &iteration, reply_);
        if (code == 0) part = WalkReply();
        return code;
    }

    // Every part of a read of the attributes; the last code.
    int32_t ReadAll(const std::string &object, const std::vector<std::string> &attributes,
                    std::vector<Part> &parts)
    {
        Request(attributes);
        parts.clear();
        int32_t iteration = DIR_ITERATION_START;
        for (int guard = 0; guard < 100000; ++guard) {
            Part part;
            const int32_t code = ReadPart(object, iteration, part);
            if (code != 0) return code;
            parts.push_back(part);
            if (iteration == DIR_ITERATION_START) return 0;
        }
        ADD_FAILURE() << "the read of " << object << " does not end";
        return -1;
    }

    Part WalkReply()
    {
        Part part;
        uint32_t count = 0;
        EXPECT_EQ(0, ReplyAttributeCount(context(), reply_, &count));
        for (uint32_t a = 0; a < count; ++a) {
            QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
            PartAttribute attribute;
            uint32_t values = 0;
            EXPECT_EQ(0, NextReplyAttribute(context(), reply_, name, &values, &attribute.syntax));
            attribute.name = Narrow(name);
            for (uint32_t v = 0; v < values; ++v) {
                uint32_t size = 0;
                EXPECT_EQ(0, NextValueSize(context(), reply_, attribute.syntax, &size));
                std::vector<uint8_t> block(size + 16);
                EXPECT_EQ(0, NextReplyValue(context(), reply_, attribute.syntax, block.data()));
                attribute.values.push_back(Render(attribute.syntax, block.data()));
            }
            part.push_back(attribute);
        }
        return part;
    }

private:
    TestContext context_;
    DirBuffer reply_ = 0;
    DirBuffer request_ = 0;
};

// All values of one attribute over the parts of a read.
inline std::vector<std::string> ValuesOf(const std::vector<Part> &parts, const std::string &name)
{
    std::vector<std::string> values;
    for (const Part &part : parts)
        for (const PartAttribute &attribute : part)
            if (attribute.name == name)
                values.insert(values.end(), attribute.values.begin(), attribute.values.end());
    return values;
}

// One read of one attribute of an object: its values joined by commas, or
// "code N" when the read fails.
inline std::string ReadValues(const QMWCHAR *tree, const std::string &object, const std::string &attribute)
{
    Reader reader(tree);
    std::vector<Part> parts;
    const int32_t code = reader.ReadAll(object, {attribute}, parts);
    if (code != 0) return "code " + std::to_string(code);
    std::string out;
    for (const std::string &value : ValuesOf(parts, attribute)) out += (out.empty() ? "" : ",") + value;
    return out;
}

inline void ExpectDirectoryClosed()
{
    EXPECT_EQ(0u, DirSimOpenContexts());
    EXPECT_EQ(0u, DirSimOpenBuffers());
}

// Sets an environment variable for this process (null: removes it).
inline void SetSetting(const char *name, const char *value)
{
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

inline std::string ReadTextFile(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

#endif
