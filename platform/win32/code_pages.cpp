// MultiByteToWideChar and WideCharToMultiByte. Single- and double-byte
// pages are turned into tables once, through iconv, and then converted with
// those tables; UTF-8 is converted directly. No best-fit mapping: a wide
// character that a page cannot hold becomes the default character.
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qmcommon/utf.h"
#include "qmwin32.h"

namespace {

// Values 1 to 3 select a page rather than name one. ActualPage replaces them with a real page
// number before a conversion looks for a table.
constexpr UINT kOemCodePage = 1;
constexpr UINT kMacCodePage = 2;
constexpr UINT kThreadAnsiCodePage = 3;
constexpr UINT kDefaultAnsiCodePage = 1252;

// Of the flags below, only kWcErrInvalidChars changes a result, by making UTF-8 encoding strict.
// The others are checked for being allowed and have no further effect on the conversion.
constexpr DWORD kMbComposite = 0x00000002u;
constexpr DWORD kMbUseGlyphChars = 0x00000004u;
constexpr DWORD kWcDiscardNs = 0x00000010u;
constexpr DWORD kWcSepChars = 0x00000020u;
constexpr DWORD kWcDefaultChar = 0x00000040u;
constexpr DWORD kWcErrInvalidChars = 0x00000080u;
constexpr DWORD kWcCompositeCheck = 0x00000200u;
constexpr DWORD kWcNoBestFitChars = 0x00000400u;

constexpr char16_t kReplacement = qmcommon::kReplacementCharacter;
// Marks a byte that is no character by itself and also a lone surrogate, so it must never become a
// key of PageTable::encode.
constexpr uint32_t kNoChar = qmcommon::kNoCodePoint;

struct PageName {
    UINT number;
    const char *iconv_name;
    bool double_byte;
};

// TableOf uses an entry's position here as the index of its built table. UTF-8 has no entry
// because it is converted without a table.
const PageName kPageNames[] = {
    {437, "CP437", false},       {737, "CP737", false},       {775, "CP775", false},
    {850, "CP850", false},       {852, "CP852", false},       {855, "CP855", false},
    {857, "CP857", false},       {860, "CP860", false},       {861, "CP861", false},
    {862, "CP862", false},       {863, "CP863", false},       {864, "CP864", false},
    {865, "CP865", false},       {866, "CP866", false},       {869, "CP869", false},
    {874, "CP874", false},       {932, "CP932", true},        {936, "CP936", true},
    {949, "CP949", true},        {950, "CP950", true},        {1250, "CP1250", false},
    {1251, "CP1251", false},     {1252, "CP1252", false},     {1253, "CP1253", false},
    {1254, "CP1254", false},     {1255, "CP1255", false},     {1256, "CP1256", false},
    {1257, "CP1257", false},     {1258, "CP1258", false},     {1361, "JOHAB", true},
    {10000, "MACINTOSH", false}, {20127, "ASCII", false},     {20866, "KOI8-R", false},
    {21866, "KOI8-U", false},    {28591, "ISO-8859-1", false}, {28592, "ISO-8859-2", false},
    {28593, "ISO-8859-3", false}, {28594, "ISO-8859-4", false}, {28595, "ISO-8859-5", false},
    {28596, "ISO-8859-6", false}, {28597, "ISO-8859-7", false}, {28598, "ISO-8859-8", false},
    {28599, "ISO-8859-9", false}, {28603, "ISO-8859-13", false}, {28605, "ISO-8859-15", false},
};

// A page as tables: what each byte or byte pair stands for, and back.
struct PageTable {
    bool double_byte = false;
    // A lead byte holds kNoChar here, which is what sends DecodePage on to the pair lookup.
    uint32_t single[256];        // kNoChar: not a character by itself
    bool lead[256];              // starts a two-byte character
    // Stays empty for a single-byte page. DecodePage indexes it only after lead[] is true, which
    // no byte of such a page is.
    std::vector<char16_t> pairs; // (lead - 0x80) * 256 + trail; 0: no character
    // Values below 0x100 are one byte. Pairs start at 0x8000, so the value alone tells EncodePage
    // how many bytes to write.
    std::unordered_map<uint32_t, uint16_t> encode; // code point -> bytes (lead << 8 | trail, or the byte)
};

// Decodes bytes with iconv into one code point: 1 when exactly `length`
// bytes made one character, 0 when they are invalid, -1 when incomplete.
int DecodeOne(iconv_t converter, const unsigned char *bytes, size_t length, uint32_t *point)
{
    // The converter is shared by all the probes of a page, so it goes back to its initial state
    // first; an incomplete or invalid sequence must not affect the next one.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // Callers pass a length of 1 or 2, and anything longer would overrun this array.
    char input[2];
    std::memcpy(input, bytes, length);
    char *in = input;
    size_t in_left = length;
    // Room for two code points, so that a sequence giving two is seen by the count check below
    // instead of looking like a lack of space.
    uint32_t output[2];
    char *out = reinterpret_cast<char *>(output);
    size_t out_left = sizeof(output);
    size_t done = iconv(converter, &in, &in_left, &out, &out_left);
    // EINVAL is iconv's sign that the input stops inside a character. BuildTable recognises lead
    // bytes by that -1, so it has to stay distinct from the 0 for invalid bytes.
    if (done == static_cast<size_t>(-1)) return errno == EINVAL ? -1 : 0;
    // Some pages hold a base letter back until they know what follows.
    if (iconv(converter, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) return 0;
    // Exactly one code point means that all input was consumed and 4 of the 8 output bytes are
    // left.
    if (in_left != 0 || out_left != sizeof(output) - sizeof(uint32_t)) return 0;
    *point = output[0];
    return 1;
}

std::unique_ptr<PageTable> BuildTable(const PageName &name)
{
    // The output is read as uint32_t code points, so this relies on a four-byte wchar_t.
    iconv_t converter = iconv_open("WCHAR_T", name.iconv_name);
    // TableOf keeps this null, so a page that iconv does not know stays unsupported for the life
    // of the process.
    if (converter == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto table = std::make_unique<PageTable>();
    table->double_byte = name.double_byte;
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned char input = static_cast<unsigned char>(byte);
        uint32_t point = 0;
        int result = DecodeOne(converter, &input, 1, &point);
        table->single[byte] = result == 1 ? point : kNoChar;
        // The lower bound of 0x80 keeps (lead - 0x80) from going below zero when the pair table is
        // indexed.
        table->lead[byte] = name.double_byte && result == -1 && byte >= 0x80;
        // A single-byte page's holes stand for the code point of the same
        // value, as the system's own tables map them.
        if (!name.double_byte && result != 1 && byte >= 0x80) table->single[byte] = byte;
    }
    if (name.double_byte) {
        // 128 lead rows of 256 trails make 32768 entries, so the highest index plus 0x8000 is
        // 0xFFFF and still fits the uint16_t values of encode.
        table->pairs.assign(128 * 256, 0);
        for (unsigned lead = 0x80; lead < 256; ++lead) {
            if (!table->lead[lead]) continue;
            // Trails below 0x20 keep the entry 0, so a control byte is never swallowed as the
            // second half of a character.
            for (unsigned trail = 0x20; trail < 256; ++trail) {
                unsigned char input[2] = {static_cast<unsigned char>(lead),
                                          static_cast<unsigned char>(trail)};
                uint32_t point = 0;
                // An entry is one UTF-16 unit with 0 meaning empty, so NUL, surrogates and code
                // points above 0xFFFF are left out.
                if (DecodeOne(converter, input, 2, &point) == 1 && point > 0 && point < 0x10000 &&
                    (point < 0xD800 || point > 0xDFFF))
                    table->pairs[(lead - 0x80) * 256 + trail] = static_cast<char16_t>(point);
            }
        }
    }
    iconv_close(converter);
    // Back from code points: single bytes first, the lowest byte sequence wins.
    for (unsigned byte = 0; byte < 256; ++byte)
        if (table->single[byte] != kNoChar)
            table->encode.emplace(table->single[byte], static_cast<uint16_t>(byte));
    // Adding 0x8000 turns an index back into its bytes: lead 0x81 with trail 0x40 has index 1 *
    // 256 + 64 = 320, and 320 + 0x8000 = 0x8140. emplace leaves an existing key alone, which is
    // why the order of these two loops decides which bytes win.
    for (size_t index = 0; index < table->pairs.size(); ++index)
        if (table->pairs[index])
            table->encode.emplace(table->pairs[index], static_cast<uint16_t>(index + 0x8000));
    return table;
}

// The pointer leads into kPageNames itself, and TableOf subtracts the array's start from it to get
// the slot.
const PageName *FindPageName(UINT number)
{
    for (const PageName &name : kPageNames)
        if (name.number == number) return &name;
    return nullptr;
}

// The table of a page, built once on first use and kept (every conversion
// asks, from any thread: after the first, without a lock); null when the
// page is not supported here.
const PageTable *TableOf(UINT number)
{
    constexpr size_t kPages = sizeof kPageNames / sizeof kPageNames[0];
    struct Built {
        std::once_flag once;
        const PageTable *table = nullptr;
    };
    static Built *built = new Built[kPages]; // never destroyed: usable at exit
    const PageName *name = FindPageName(number);
    if (!name) return nullptr;
    Built &page = built[name - kPageNames];
    // Threads that ask for the same page during the build wait here, while other pages have their
    // own flag and are not held up. A null result also counts as built and is not tried again.
    std::call_once(page.once, [&page, name] { page.table = BuildTable(*name).release(); });
    return page.table;
}

// 0 means that no page was chosen through QMWin32SetAnsiCodePage.
std::atomic<uint32_t> chosen_ansi_page{0};

bool Supported(UINT number)
{
    // Asking about a table page builds its table as a side effect, so the first question costs as
    // much as the first conversion.
    return number == CP_UTF8 || TableOf(number) != nullptr;
}

// A page set through QMWin32SetAnsiCodePage comes first, then a usable QM_ACP, then 1252. QM_ACP
// is read again on each call for as long as no page is set.
UINT AnsiCodePage()
{
    uint32_t chosen = chosen_ansi_page.load();
    if (chosen) return chosen;
    const char *setting = std::getenv("QM_ACP");
    if (setting && *setting) {
        char *end = nullptr;
        unsigned long number = std::strtoul(setting, &end, 10);
        // The number must run to the end of the setting: "1252x" stops at the x and falls back to
        // the default. The range is checked before the cast to UINT, so a larger number cannot be
        // cut down to a valid one.
        if (end && *end == 0 && number > 0 && number <= 0xFFFF &&
            Supported(static_cast<UINT>(number)))
            return static_cast<UINT>(number);
    }
    return kDefaultAnsiCodePage;
}

// Other numbers pass through unchecked. An unsupported one is refused later, when TableOf gives
// null.
UINT ActualPage(UINT code_page)
{
    switch (code_page) {
    case CP_ACP:
    case kThreadAnsiCodePage:
        return AnsiCodePage();
    case kOemCodePage:
        return 437;
    case kMacCodePage:
        return 10000;
    default:
        return code_page;
    }
}

void PushPoint(std::vector<char16_t> &out, uint32_t point)
{
    // Two units are the most a code point needs; one above 0xFFFF takes both as a surrogate pair.
    char16_t units[2] = {};
    out.insert(out.end(), units, units + qmcommon::EncodeUtf16(point, units));
}

// UTF-8 to UTF-16; each maximal ill-formed part becomes one U+FFFD, or the
// whole conversion fails when strict.
bool DecodeUtf8(const unsigned char *text, size_t length, bool strict, std::vector<char16_t> &out)
{
    const char *bytes = reinterpret_cast<const char *>(text);
    return qmcommon::Utf16OfUtf8<char16_t>(
        bytes, bytes + length, strict ? qmcommon::IllFormed::Refuse : qmcommon::IllFormed::Replace,
        [&](const char16_t *units, uint32_t count) { out.insert(out.end(), units, units + count); });
}

// Tries the byte alone, then as the lead of a pair, and only then counts it as undecodable. On a
// strict failure, out keeps what was decoded so far, and the caller has to discard it.
bool DecodePage(const PageTable &table, const unsigned char *text, size_t length, bool strict,
                std::vector<char16_t> &out)
{
    for (size_t i = 0; i < length;) {
        unsigned byte = text[i];
        if (table.single[byte] != kNoChar) {
            PushPoint(out, table.single[byte]);
            ++i;
            continue;
        }
        // A lead byte that ends the text has no trail to read and is handled as undecodable.
        if (table.lead[byte] && i + 1 < length) {
            char16_t unit = table.pairs[(byte - 0x80) * 256 + text[i + 1]];
            if (unit) {
                out.push_back(unit);
                i += 2;
                continue;
            }
        }
        // Only the undecodable byte goes, so a NUL after a lone lead byte stays.
        if (strict) return false;
        out.push_back(kReplacement);
        ++i;
    }
    return true;
}

// Code points of UTF-16 text; a lone surrogate comes out as kNoChar.
uint32_t NextPoint(const WCHAR *wide, size_t length, size_t *i)
{
    // The index moves past the units consumed, so a caller's loop must not advance it as well.
    uint32_t point = 0;
    *i += qmcommon::NextUtf16(wide + *i, wide + length, &point);
    return point;
}

// Encoded text with the end of every character, so that a short output
// takes whole characters only.
struct Encoded {
    std::vector<unsigned char> bytes;
    // Offsets just past each character, in rising order because Add only appends.
    // WideCharToMultiByte relies on that order when it cuts a text short.
    std::vector<size_t> ends;
    void Add(const unsigned char *data, size_t length)
    {
        bytes.insert(bytes.end(), data, data + length);
        ends.push_back(bytes.size());
    }
};

bool EncodeUtf8(const WCHAR *wide, size_t length, bool strict, Encoded &out)
{
    return qmcommon::Utf8OfUtf16(wide, wide + length, strict ? qmcommon::Unpaired::Refuse : qmcommon::Unpaired::Replace,
                                 [&](const char *bytes, uint32_t count) {
                                     out.Add(reinterpret_cast<const unsigned char *>(bytes), count);
                                 });
}

// The default character is given as bytes of the page and copied as it is. used_default is only
// ever set to true here, so the caller must start it at false.
void EncodePage(const PageTable &table, const WCHAR *wide, size_t length,
                const unsigned char *default_bytes, size_t default_length, bool *used_default,
                Encoded &out)
{
    for (size_t i = 0; i < length;) {
        uint32_t point = NextPoint(wide, length, &i);
        // A lone surrogate skips the lookup and takes the default character like any code point
        // that the page lacks.
        auto found = point == kNoChar ? table.encode.end() : table.encode.find(point);
        if (found == table.encode.end()) {
            out.Add(default_bytes, default_length);
            *used_default = true;
            continue;
        }
        unsigned char bytes[2];
        // 0x8140, for example, is written as 0x81 and then 0x40.
        if (found->second >= 0x100) {
            bytes[0] = static_cast<unsigned char>(found->second >> 8);
            bytes[1] = static_cast<unsigned char>(found->second & 0xFF);
            out.Add(bytes, 2);
        } else {
            bytes[0] = static_cast<unsigned char>(found->second);
            out.Add(bytes, 1);
        }
    }
}

// Fails a conversion: sets the last error and gives the 0 that the
// conversion returns.
int Refuse(DWORD error)
{
    SetLastError(error);
    return 0;
}

} // namespace

// The whole text is converted into a vector before the caller's area is touched, so a measuring
// call (wide_units of 0) and the real call arrive at the same count.
extern "C" int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int text_bytes,
                                          LPWSTR wide, int wide_units)
{
    if (!text || text_bytes == 0 || wide_units < 0 || (!wide && wide_units))
        return Refuse(ERROR_INVALID_PARAMETER);
    UINT page = ActualPage(code_page);
    const PageTable *table = nullptr;
    if (page == CP_UTF8) {
        if (flags & ~MB_ERR_INVALID_CHARS) return Refuse(ERROR_INVALID_FLAGS);
    } else {
        // Precomposed and composite exclude each other, so asking for both is refused.
        if ((flags & ~(MB_PRECOMPOSED | kMbComposite | kMbUseGlyphChars | MB_ERR_INVALID_CHARS)) ||
            ((flags & MB_PRECOMPOSED) && (flags & kMbComposite))) {
            return Refuse(ERROR_INVALID_FLAGS);
        }
        table = TableOf(page);
        if (!table) return Refuse(ERROR_INVALID_PARAMETER);
    }
    // A negative length means NUL-terminated text, and the NUL is converted and counted too. With
    // an explicit length no NUL is added.
    size_t length = text_bytes < 0 ? std::strlen(text) + 1 : static_cast<size_t>(text_bytes);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    std::vector<char16_t> units;
    bool valid = table ? DecodePage(*table, bytes, length, strict, units)
                       : DecodeUtf8(bytes, length, strict, units);
    if (!valid) return Refuse(ERROR_NO_UNICODE_TRANSLATION);
    // The count is returned as an int, so a longer result cannot be reported.
    if (units.size() > 0x7FFFFFFFu) return Refuse(ERROR_INVALID_PARAMETER);
    int needed = static_cast<int>(units.size());
    if (wide_units == 0) return needed;
    if (needed > wide_units) {
        // As on Windows, what fits is written; nothing beyond the room.
        std::memcpy(wide, units.data(), static_cast<size_t>(wide_units) * sizeof(WCHAR));
        return Refuse(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(wide, units.data(), units.size() * sizeof(WCHAR));
    return needed;
}

extern "C" int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int wide_units,
                                          LPSTR text, int text_bytes, LPCCH default_char,
                                          LPBOOL used_default)
{
    if (!wide || wide_units == 0 || text_bytes < 0 || (!text && text_bytes))
        return Refuse(ERROR_INVALID_PARAMETER);
    UINT page = ActualPage(code_page);
    const PageTable *table = nullptr;
    if (page == CP_UTF8) {
        // The default character and its report apply only to table pages; with UTF-8 even asking
        // for them is an error.
        if (default_char || used_default) return Refuse(ERROR_INVALID_PARAMETER);
        if (flags & ~kWcErrInvalidChars) return Refuse(ERROR_INVALID_FLAGS);
    } else {
        // kWcErrInvalidChars is not in this mask, so table pages refuse it.
        if (flags & ~(kWcCompositeCheck | kWcDiscardNs | kWcSepChars | kWcDefaultChar |
                      kWcNoBestFitChars)) {
            return Refuse(ERROR_INVALID_FLAGS);
        }
        table = TableOf(page);
        if (!table) return Refuse(ERROR_INVALID_PARAMETER);
    }
    size_t length = wide_units < 0 ? qm_wcslen(wide) + 1 : static_cast<size_t>(wide_units);
    Encoded encoded;
    if (table) {
        // The default character: the caller's first character, else '?'.
        unsigned char default_bytes[2] = {'?', 0};
        size_t default_length = 1;
        if (default_char) {
            default_bytes[0] = static_cast<unsigned char>(default_char[0]);
            // Two bytes are taken only when the first is a lead byte of this page and the second
            // is not the NUL. On a single-byte page "?x" therefore gives just '?'.
            if (table->lead[default_bytes[0]] && default_char[1] != 0) {
                default_bytes[1] = static_cast<unsigned char>(default_char[1]);
                default_length = 2;
            }
        }
        bool defaulted = false;
        EncodePage(*table, wide, length, default_bytes, default_length, &defaulted, encoded);
        // Written before the size checks, so the caller learns of it from a measuring call and
        // from one whose area is too small.
        if (used_default) *used_default = defaulted ? TRUE : FALSE;
    } else if (!EncodeUtf8(wide, length, (flags & kWcErrInvalidChars) != 0, encoded)) {
        return Refuse(ERROR_NO_UNICODE_TRANSLATION);
    }
    if (encoded.bytes.size() > 0x7FFFFFFFu) return Refuse(ERROR_INVALID_PARAMETER);
    int needed = static_cast<int>(encoded.bytes.size());
    if (text_bytes == 0) return needed;
    if (needed > text_bytes) {
        // Finds the last character end within the room. With bytes 61 C3 A9 the ends are 1 and 3,
        // so an area of 2 bytes receives only the 61 and not half of the second character.
        size_t fits = 0;
        for (size_t end : encoded.ends) {
            if (end > static_cast<size_t>(text_bytes)) break;
            fits = end;
        }
        std::memcpy(text, encoded.bytes.data(), fits);
        return Refuse(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(text, encoded.bytes.data(), encoded.bytes.size());
    return needed;
}

// Returns its error code directly and leaves the last error alone. 0 withdraws the choice, so that
// QM_ACP or the default applies again.
extern "C" int32_t QMWin32SetAnsiCodePage(uint32_t code_page)
{
    if (code_page == 0) {
        chosen_ansi_page.store(0);
        return 0;
    }
    // Support is checked before storing because AnsiCodePage hands out the chosen page without
    // another check. The selectors 1 to 3 fail here, as they are not in kPageNames.
    if (code_page == CP_ACP || !Supported(code_page)) return ERROR_INVALID_PARAMETER;
    chosen_ansi_page.store(code_page);
    return 0;
}
