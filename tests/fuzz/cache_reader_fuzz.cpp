// The search-policy cache reader over whatever the registry holds: order
// and ceiling values of any type, length and bytes (or none, or no key), in
// single-byte, double-byte and UTF-8 code pages. The result and outputs
// must be the ones the stored values call for; the ceiling never runs past
// its 257 units.
#include "fuzz_support.h"
#include "searchpolicy/searchpolicy.h"

using namespace qmfuzz;

namespace {

const char *const kKeys[2] = {"SOFTWARE\\Orvane\\User Search Policy",
                              "SOFTWARE\\Orvane\\Quillmast\\Search Policy"};
const char *const kOrderNames[2] = {"Search Order", "Workstation Search Order"};
const char *const kCeilingNames[2] = {"Context Ceiling", "Workstation Context Ceiling"};

struct Stored {
    bool present = false;
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
};

Stored StoredValue(FuzzedDataProvider &in)
{
    static const uint32_t kTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_EXPAND_SZ, REG_MULTI_SZ, REG_NONE};
    Stored value;
    value.present = in.ConsumeIntegralInRange<int>(0, 5) != 0;
    value.type = in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<int>(0, 5)] : in.ConsumeIntegral<uint32_t>();
    size_t length = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 8 : 300);
    value.bytes = in.ConsumeBytes<uint8_t>(length);
    return value;
}

bool IsStringType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    UseOwnRegistry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const uint32_t kPages[] = {1252, 932, 65001, 1251};
    QMWin32SetAnsiCodePage(kPages[in.ConsumeIntegralInRange<int>(0, 3)]);
    static const uint32_t kScopes[] = {1, 2, 0, 3, 0xFFFFFFFFu};
    const uint32_t scope = kScopes[in.ConsumeIntegralInRange<int>(0, 4)];
    const int entry = scope == 1 ? 0 : 1;
    const bool key = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const Stored order = StoredValue(in);
    const Stored ceiling = StoredValue(in);

    ForgetCachedPolicies();
    if (key) {
        HKEY handle;
        QMFUZZ_CHECK(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeys[entry], 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &handle, nullptr) == 0, 0);
        if (order.present)
            RegSetValueExA(handle, kOrderNames[entry], 0, order.type, order.bytes.data(),
                           static_cast<DWORD>(order.bytes.size()));
        if (ceiling.present)
            RegSetValueExA(handle, kCeilingNames[entry], 0, ceiling.type, ceiling.bytes.data(),
                           static_cast<DWORD>(ceiling.bytes.size()));
        RegCloseKey(handle);
    }

    if (std::getenv("QMFUZZ_DEBUG")) {
        std::fprintf(stderr, "scope %u key %d page %u\n", scope, key, 0u);
        for (const Stored *v : {&order, &ceiling}) {
            std::fprintf(stderr, "  present %d type %u bytes", v->present, v->type);
            for (uint8_t b : v->bytes) std::fprintf(stderr, " %02x", b);
            std::fprintf(stderr, "\n");
        }
    }
    uint32_t *search_order = new uint32_t(0xDEADBEEFu);
    QMWCHAR *out = new QMWCHAR[QM_NAME_UNITS];
    for (uint32_t i = 0; i < QM_NAME_UNITS; ++i) out[i] = 0x5A5A;
    const int32_t code = QMReadSearchPolicy(scope, search_order, out);

    // What the stored values call for.
    int32_t expected = 0;
    if (!key || !order.present) expected = 2;
    else if (order.bytes.size() > 4) expected = 234;
    QMFUZZ_CHECK(code == expected, code);
    if (code != 0) {
        QMFUZZ_CHECK(*search_order == SEARCH_ORDER_DEFAULT, *search_order);
        for (uint32_t i = 0; i < QM_NAME_UNITS; ++i) QMFUZZ_CHECK(out[i] == 0x5A5A, i);
    } else {
        uint32_t stored = 0;
        if (!order.bytes.empty()) std::memcpy(&stored, order.bytes.data(), order.bytes.size());
        // The text of the ceiling: the stored bytes up to the first NUL, a
        // string value getting one where there is room; a value of more
        // than 257 bytes counts as absent, and one without a NUL in its
        // 257 bytes as unusable.
        bool usable = true;
        std::vector<uint8_t> text;
        if (ceiling.present && ceiling.bytes.size() <= 257) {
            text = ceiling.bytes;
            if (IsStringType(ceiling.type) && text.size() < 257) text.push_back(0);
            auto nul = std::find(text.begin(), text.end(), 0);
            if (nul == text.end()) {
                // Shorter than the buffer: what lies behind it is the
                // buffer's own; the library must not make a ceiling of that.
                usable = text.size() < 257;
                text.push_back(0);
            } else {
                text.erase(nul + 1, text.end());
            }
        } else {
            text = {0};
        }
        std::vector<QMWCHAR> converted(QM_NAME_UNITS);
        if (usable)
            usable = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<const char *>(text.data()),
                                         static_cast<int>(text.size()), converted.data(), QM_NAME_UNITS) > 0;
        uint32_t expected_order = stored ? stored : SEARCH_ORDER_DEFAULT;
        if (!usable) {
            converted.assign(QM_NAME_UNITS, 0);
            if (stored) expected_order = stored & ~(SEARCH_STEP_CONTAINERS * 0x01010101u);
        }
        if (std::getenv("QMFUZZ_DEBUG")) {
            std::fprintf(stderr, "order %08x expected %08x\n", *search_order, expected_order);
            for (size_t i = 0; i < QM_NAME_UNITS && (out[i] || converted[i]); ++i)
                std::fprintf(stderr, "  %04x %04x\n", out[i], converted[i]);
        }
        QMFUZZ_CHECK(*search_order == expected_order, *search_order);
        size_t length = 0;
        while (length < QM_NAME_UNITS && out[length] != 0) ++length;
        QMFUZZ_CHECK(length < QM_NAME_UNITS, length);
        QMFUZZ_CHECK(std::memcmp(out, converted.data(), (length + 1) * sizeof(QMWCHAR)) == 0, length);
    }
    QMFUZZ_CHECK(QMWin32OpenKeys() == 0, QMWin32OpenKeys());
    delete search_order;
    delete[] out;
    return 0;
}
