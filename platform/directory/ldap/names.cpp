// Dotted names and DNs. CN=WS1.OU=Sales.O=Corp is cn=WS1,ou=Sales,o=Corp
// below the tree's root entry: each part TYPE=value whose type is one of the
// naming attributes and whose value that attribute's syntax takes becomes
// type=value, any other part (no '=', an empty value, a type that is no
// naming attribute, a country that is not two printable characters, a
// domain component beyond ASCII, a part too long for the server's keys)
// qmRDN=part, the whole part as its value. Every value goes into a DN
// escaped as RFC 4514 asks, and comes out of one through libldap's parser.
#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

using qmcommon::FoldAscii;

char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualAsciiFolded(const char *left, size_t left_length, const char *right, size_t right_length)
{
    return qmcommon::EqualFoldedAscii(left, left_length, right, right_length);
}

void AppendHex(std::string &out, unsigned char c)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out.push_back('\\');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
}

// A parsed DN, freed when it goes.
class ParsedDn {
public:
    explicit ParsedDn(const std::string &text)
    {
        ok_ = ldap_str2dn(text.c_str(), &dn_, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS;
        if (ok_)
            for (LDAPRDN *rdn = dn_; rdn && *rdn; ++rdn) ++count_;
    }
    ~ParsedDn() { ldap_dnfree(dn_); }
    ParsedDn(const ParsedDn &) = delete;
    ParsedDn &operator=(const ParsedDn &) = delete;

    bool ok() const { return ok_; }
    size_t count() const { return count_; }
    LDAPRDN rdn(size_t i) const { return dn_[i]; }

private:
    LDAPDN dn_ = nullptr;
    bool ok_ = false;
    size_t count_ = 0;
};

bool SameRdn(LDAPRDN left, LDAPRDN right)
{
    size_t i = 0;
    for (; left[i] && right[i]; ++i) {
        const LDAPAVA *a = left[i], *b = right[i];
        if (!EqualAsciiFolded(a->la_attr.bv_val, a->la_attr.bv_len, b->la_attr.bv_val,
                              b->la_attr.bv_len) ||
            !EqualAsciiFolded(a->la_value.bv_val, a->la_value.bv_len, b->la_value.bv_val,
                              b->la_value.bv_len))
            return false;
    }
    return !left[i] && !right[i];
}

// How many of dn's parts lie above the root; false when dn is not root or
// below it.
bool PartsBelowRoot(const ParsedDn &dn, const ParsedDn &root, size_t &parts)
{
    if (!dn.ok() || !root.ok() || dn.count() < root.count()) return false;
    parts = dn.count() - root.count();
    for (size_t i = 0; i < root.count(); ++i)
        if (!SameRdn(dn.rdn(parts + i), root.rdn(i))) return false;
    return true;
}

std::string LowerType(std::string type)
{
    for (char &c : type) c = FoldAscii(c);
    return type;
}

bool IsNamingAttribute(const std::string &type, const std::vector<std::string> &naming)
{
    std::string lower;
    for (char c : type) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
        lower.push_back(FoldAscii(c));
    }
    for (const std::string &name : naming)
        if (name == lower) return true;
    return false;
}

bool IsPrintableStringCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' ||
           c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == '=' || c == '?' || c == ' ';
}

// Whether the naming attribute's syntax takes the value: c is a country
// (two characters of a printable string), dc an IA5 string (ASCII); the
// others are directory strings, which take any text.
bool FitsNamingAttribute(const std::string &lower_type, const std::string &value)
{
    if (lower_type == "c")
        return value.size() == 2 && IsPrintableStringCharacter(value[0]) &&
               IsPrintableStringCharacter(value[1]);
    if (lower_type == "dc") {
        for (char c : value)
            if (static_cast<unsigned char>(c) >= 0x80 || c == 0) return false;
    }
    return true;
}

// Unicode lower case of one code point (the C.UTF-8 locale's tables, as
// the server's own fold them one by one); A-Z only without that locale.
uint32_t LowerCodePoint(uint32_t c)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (c < 0x80) return FoldAscii(c);
    if (!utf8) return c;
    return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// A value as the server's case-ignoring matching rules compare it: letters
// in lower case (beyond A-Z only for directory strings), runs of blanks as
// one, none at either end.
std::string MatchingValue(const std::string &lower_type, const std::string &value)
{
    std::string folded;
    WideString wide;
    const bool ascii_only = lower_type == "c" || lower_type == "dc";
    if (!ascii_only && WideFromServerText(value, wide)) {
        for (size_t i = 0; i < wide.size();) {
            uint32_t c = 0;
            i += qmcommon::NextUtf16(wide.data() + i, wide.data() + wide.size(), &c);
            AppendUtf8(folded, LowerCodePoint(c));
        }
    } else {
        for (char c : value) folded.push_back(FoldAscii(c));
    }
    std::string out;
    bool blank = false;
    for (char c : folded) {
        if (c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// The server's database holds a DN's part in a key of limited size: a
// longer name part is kept as its first characters, '~' and a hash of the
// whole part without regard to A-Z case (qmName keeps the name whole).
constexpr size_t kLongestPlainPart = 160;
constexpr size_t kShortenedPrefixUnits = 64;

std::string ShortenedPart(const WideString &part)
{
    uint64_t first = 0xcbf29ce484222325ull, second = 0x84222325cbf29ce4ull;
    for (char16_t unit : Fold(part)) {
        for (int shift = 0; shift < 16; shift += 8) {
            const uint8_t byte = static_cast<uint8_t>(unit >> shift);
            first = (first ^ byte) * 0x100000001b3ull;
            second = (second ^ byte) * 0x100000001b3ull;
            second ^= second >> 29;
        }
    }
    size_t keep = kShortenedPrefixUnits;
    if (keep < part.size() && qmcommon::IsHighSurrogate(part[keep - 1])) --keep;
    char hash[33];
    std::snprintf(hash, sizeof hash, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return Utf8FromWide(part.substr(0, keep)) + "~" + hash;
}

} // namespace

std::string EscapeDnValue(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const bool first = i == 0, last = i + 1 == utf8.size();
        if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
            c == '=' || (c == '#' && first) || (c == ' ' && (first || last))) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            AppendHex(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// As libldap writes them: the characters RFC 4515 names, and every
// control character, as a backslash and two lower-case hex digits.
std::string EscapeFilterValue(const std::string &utf8)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : utf8) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || u < 0x20 || u == 0x7F) {
            out.push_back('\\');
            out.push_back(kDigits[u >> 4]);
            out.push_back(kDigits[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string TreeRootDn(const Server &server, const WideString &tree)
{
    if (server.has_tree) return server.base_dn;
    std::string dn = "qmTreeName=" + EscapeDnValue(Utf8FromWide(tree));
    if (!server.base_dn.empty()) dn += "," + server.base_dn;
    return dn;
}

bool DnOfName(const WideString &name, const std::string &root_dn,
              const std::vector<std::string> &naming_attributes, std::string &dn)
{
    if (name.empty()) return false;
    dn.clear();
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'.', start);
        if (end == WideString::npos) end = name.size();
        const WideString part = name.substr(start, end - start);
        if (part.empty()) return false;
        const std::string text = Utf8FromWide(part);
        const size_t equals = text.find('=');
        if (!dn.empty()) dn += ",";
        if (text.size() > kLongestPlainPart) {
            dn += "qmRDN=" + EscapeDnValue(ShortenedPart(part));
        } else if (equals != std::string::npos && equals > 0 && equals + 1 < text.size() &&
                   IsNamingAttribute(text.substr(0, equals), naming_attributes) &&
                   FitsNamingAttribute(LowerType(text.substr(0, equals)), text.substr(equals + 1))) {
            dn += LowerType(text.substr(0, equals)) + "=" + EscapeDnValue(text.substr(equals + 1));
        } else {
            dn += "qmRDN=" + EscapeDnValue(text);
        }
        if (end == name.size()) break;
        start = end + 1;
    }
    if (!root_dn.empty()) dn += "," + root_dn;
    return true;
}

bool NameOfDn(const std::string &dn, const std::string &root_dn, WideString &name)
{
    ParsedDn parsed(dn), root(root_dn);
    size_t parts = 0;
    if (!PartsBelowRoot(parsed, root, parts) || parts == 0) return false;
    name.clear();
    for (size_t i = 0; i < parts; ++i) {
        LDAPRDN rdn = parsed.rdn(i);
        if (!rdn[0] || rdn[1]) return false; // a multi-valued RDN has no dotted form
        const LDAPAVA *ava = rdn[0];
        if (ava->la_flags & LDAP_AVA_BINARY) return false;
        const std::string type(ava->la_attr.bv_val, ava->la_attr.bv_len);
        const std::string value(ava->la_value.bv_val, ava->la_value.bv_len);
        std::string part;
        if (EqualAsciiFolded(type.data(), type.size(), "qmRDN", 5)) {
            part = value;
        } else {
            for (char c : type) part.push_back(UpperAscii(c));
            part += "=" + value;
        }
        WideString wide;
        if (part.empty() || part.find('.') != std::string::npos || !WideFromServerText(part, wide))
            return false;
        if (i) name += u'.';
        name += wide;
    }
    return name.size() <= kMaxNameUnits;
}

bool DnWithin(const std::string &dn, const std::string &root_dn)
{
    ParsedDn parsed(dn), root(root_dn);
    size_t parts = 0;
    return PartsBelowRoot(parsed, root, parts);
}

bool SameDn(const std::string &left, const std::string &right)
{
    ParsedDn a(left), b(right);
    size_t parts = 0;
    return a.ok() && b.ok() && a.count() == b.count() && PartsBelowRoot(a, b, parts);
}

size_t DnDepth(const std::string &dn)
{
    ParsedDn parsed(dn);
    return parsed.ok() ? parsed.count() : 0;
}

std::string DnKey(const std::string &dn)
{
    ParsedDn parsed(dn);
    if (!parsed.ok()) return std::string();
    std::string key;
    for (size_t i = 0; i < parsed.count(); ++i) {
        for (LDAPRDN rdn = parsed.rdn(i); *rdn; ++rdn) {
            const LDAPAVA *ava = *rdn;
            for (size_t k = 0; k < ava->la_attr.bv_len; ++k) key.push_back(FoldAscii(ava->la_attr.bv_val[k]));
            key.push_back('\x01');
            for (size_t k = 0; k < ava->la_value.bv_len; ++k) key.push_back(FoldAscii(ava->la_value.bv_val[k]));
            key.push_back('\x02');
        }
        key.push_back('\x03');
    }
    return key;
}

std::string MatchingKey(const std::string &dn)
{
    ParsedDn parsed(dn);
    if (!parsed.ok()) return std::string();
    std::string key;
    for (size_t i = 0; i < parsed.count(); ++i) {
        for (LDAPRDN rdn = parsed.rdn(i); *rdn; ++rdn) {
            const LDAPAVA *ava = *rdn;
            const std::string type = LowerType(std::string(ava->la_attr.bv_val, ava->la_attr.bv_len));
            key += type;
            key.push_back('\x01');
            key += MatchingValue(type, std::string(ava->la_value.bv_val, ava->la_value.bv_len));
            key.push_back('\x02');
        }
        key.push_back('\x03');
    }
    return key;
}

bool FirstRdn(const std::string &dn, std::string &type, std::string &value)
{
    ParsedDn parsed(dn);
    if (!parsed.ok() || parsed.count() == 0) return false;
    LDAPRDN rdn = parsed.rdn(0);
    if (!rdn[0] || rdn[1] || (rdn[0]->la_flags & LDAP_AVA_BINARY)) return false;
    type.assign(rdn[0]->la_attr.bv_val, rdn[0]->la_attr.bv_len);
    value.assign(rdn[0]->la_value.bv_val, rdn[0]->la_value.bv_len);
    return true;
}

WideString ParentOfName(const WideString &name)
{
    return qmcommon::ParentOfName(name);
}

bool WideFromServerText(const std::string &utf8, WideString &out)
{
    return qmcommon::WideFromUtf8(utf8, out);
}

} // namespace dirwin32::ldap
