// QMGetAttributeValue of "DM:Policy": the caller's area holds, byte for
// byte, the directory client's form of each reference (the flags word, the
// two string pointers, then both strings), every byte of the structure
// written, its padding included, whichever store answers.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "attribute_support.h"
#include "platform_interposer.h"

namespace {

struct Reference {
    uint32_t flags;
    const char *target;     // null: absent
    const char *class_name; // null: absent
};

const std::vector<Reference> kOne = {{1, "CN=Pkg.O=T", "Container Package"}};
// The second value lands on the first one's bytes from byte 4 on; what it
// does not cover of the first one's strings stays.
const std::vector<Reference> kTwo = {{1, "CN=Long Package Name.O=T", "Workstation Package"},
                                     {1, "CN=P.O=T", "C"}};
// Flags without a zero unit: a packed read measures on into the bytes
// behind the flags word, so they decide where the second value lands.
const std::vector<Reference> kAbsent = {{0x00010001, nullptr, "Search Policy"},
                                        {1, "CN=P.O=T", nullptr}};

std::string JsonOf(const std::vector<Reference> &references)
{
    std::string json = "[";
    for (const Reference &reference : references) {
        if (json.size() > 1) json += ",";
        json += "{ \"flags\": " + std::to_string(reference.flags) + ", \"target\": " +
                (reference.target ? JsonText(reference.target) : "null") + ", \"class\": " +
                (reference.class_name ? JsonText(reference.class_name) : "null") + " }";
    }
    return json + "]";
}

std::string Directory()
{
    return R"({ "tree": "T", "objects": [
      { "name": "CN=One.O=T", "attributes": { "DM:Policy": )" + JsonOf(kOne) + R"( } },
      { "name": "CN=Two.O=T", "attributes": { "DM:Policy": )" + JsonOf(kTwo) + R"( } },
      { "name": "CN=Absent.O=T", "attributes": { "DM:Policy": )" + JsonOf(kAbsent) + R"( } }
    ] })";
}

// Writes `text` and its NUL as UTF-16 at `at`; returns the bytes written.
size_t PutUnits(std::vector<uint8_t> &bytes, size_t at, const char *text)
{
    const QmString units = Wide(text);
    std::memcpy(bytes.data() + at, units.c_str(), sizeof(QMWCHAR) * (units.size() + 1));
    return sizeof(QMWCHAR) * (units.size() + 1);
}

// The directory client's form of one reference at byte `at` of an area
// that starts at `area`: DirPolicyReference with every byte beside its
// fields zero, then the target and the class, which its pointers name.
void PutReference(std::vector<uint8_t> &bytes, const uint8_t *area, size_t at,
                  const Reference &reference)
{
    std::memset(bytes.data() + at, 0, sizeof(DirPolicyReference));
    std::memcpy(bytes.data() + at + offsetof(DirPolicyReference, flags), &reference.flags,
                sizeof(uint32_t));
    size_t strings = at + sizeof(DirPolicyReference);
    const QMWCHAR *target = nullptr;
    const QMWCHAR *class_name = nullptr;
    if (reference.target) {
        target = reinterpret_cast<const QMWCHAR *>(area + strings);
        strings += PutUnits(bytes, strings, reference.target);
    }
    if (reference.class_name) {
        class_name = reinterpret_cast<const QMWCHAR *>(area + strings);
        PutUnits(bytes, strings, reference.class_name);
    }
    std::memcpy(bytes.data() + at + offsetof(DirPolicyReference, target), &target, sizeof(target));
    std::memcpy(bytes.data() + at + offsetof(DirPolicyReference, class_name), &class_name,
                sizeof(class_name));
}

// What the area must hold after the read: a single read, the first
// reference at the start; a packed read, each one at the write position,
// which moves on by the UTF-16 units up to and including the first zero
// unit of what was written there.
std::vector<uint8_t> ExpectedArea(const std::vector<Reference> &references, bool packed,
                                  const uint8_t *area, size_t size)
{
    std::vector<uint8_t> bytes(size, 0);
    size_t at = 0;
    for (const Reference &reference : references) {
        PutReference(bytes, area, at, reference);
        if (!packed) break;
        while (at + 1 < size) {
            const bool zero_unit = bytes[at] == 0 && bytes[at + 1] == 0;
            at += 2;
            if (zero_unit) break;
        }
    }
    return bytes;
}

std::string Hex(const uint8_t *bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i % 16 == 0) out += "\n";
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
        out += " ";
    }
    return out;
}

// Fills the stack below the caller with a pattern, so that a byte the
// directory client leaves unwritten in its structure shows as the pattern
// rather than as whatever an earlier call happened to leave there (often
// zero, so that the fault would show only now and then).
[[gnu::noinline]] void PaintTheStackBelow()
{
    volatile uint8_t paint[64 * 1024];
    for (size_t i = 0; i < sizeof paint; ++i) paint[i] = 0x5A;
}

std::atomic<bool> g_paint_before_values{false};

// While armed, each NextReplyValue of the library starts on a painted
// stack; every call goes on to the directory client unchanged.
struct PaintingHooks {
    static bool Watching() { return g_paint_before_values; }

    template <qmplatform::Fn F, typename Next, typename... Arguments>
    static int32_t Around(qmplatform::Tag<F>, void *, Next next, Arguments... arguments)
    {
        return next(arguments...);
    }

    static int32_t Around(qmplatform::Tag<qmplatform::Fn::NextReplyValue>, void *, auto next,
                          DirContext context, DirBuffer reply, uint32_t syntax, void *block)
    {
        PaintTheStackBelow();
        return next(context, reply, syntax, block);
    }
};

class AttributeReferenceLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DirSimSetMaxValuesPerPart(0);
        LoadDirectory(Directory());
        before_ = OpenResources::Now();
    }
    void TearDown() override { ExpectNothingLeftOpen(before_); }

    OpenResources before_;
};

TEST_F(AttributeReferenceLayoutTest, AreaHoldsTheReferencesFormByteForByte)
{
    struct Case {
        const char *object;
        const std::vector<Reference> *references;
        bool packed;
    };
    const Case cases[] = {
        {"CN=One.O=T", &kOne, true},       {"CN=One.O=T", &kOne, false},
        {"CN=Two.O=T", &kTwo, true},       {"CN=Two.O=T", &kTwo, false},
        {"CN=Absent.O=T", &kAbsent, true}, {"CN=Absent.O=T", &kAbsent, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.object) + (c.packed ? ", packed read" : ", single read"));
        GuardedArea area(256, 0xFF);
        const QmString object = Wide(c.object);
        int32_t result = 0;
        {
            TestContext context(QM_TEXT("T"));
            g_paint_before_values = true;
            result = QMGetAttributeValue(context.get(), object.c_str(), QM_TEXT("DM:Policy"),
                                         c.packed ? 1u : 0u, area.size(), area.data());
            g_paint_before_values = false;
        }
        EXPECT_EQ(0, result);
        EXPECT_TRUE(area.CanariesIntact());
        const std::vector<uint8_t> expected =
            ExpectedArea(*c.references, c.packed, area.data(), area.size());
        EXPECT_EQ(Hex(expected.data(), expected.size()), Hex(area.data(), area.size()));
    }
}

} // namespace

#define QM_INTERPOSER_HOOKS PaintingHooks
QM_DIRECTORY_FUNCTIONS(QM_INTERPOSE)
