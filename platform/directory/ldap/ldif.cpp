// A directory file as LDIF for QMUTIL's schema, for an administrator to
// load into a server of their own (ldapadd -f, or ldapmodify -a -f): the
// entries that a load would write, parents first, then the groups' member
// values one record at a time in the order of each object's "Group
// Membership", so that memberOf lists the groups in that order (qmAttribute
// keeps that order too, as a load writes it). Names that the server would
// take for one entry refuse the file, as they refuse a load.
#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

// RFC 2849: a value that is no SAFE-STRING goes in base64.
bool IsSafeString(const std::string &value)
{
    if (value.empty()) return true;
    const unsigned char first = static_cast<unsigned char>(value[0]);
    if (first == ' ' || first == ':' || first == '<') return false;
    if (value.back() == ' ') return false;
    for (char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0 || u == '\n' || u == '\r' || u >= 0x80) return false;
    }
    return true;
}

std::string Base64(const std::string &bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Line(const std::string &type, const std::string &value)
{
    if (IsSafeString(value)) return type + ": " + value + "\n";
    return type + ":: " + Base64(value) + "\n";
}

} // namespace

} // namespace dirwin32::ldap

extern "C" int32_t DirSimWriteLdif(const char *path, const char *base_dn, uint32_t shared,
                                   DirSimTextSink sink, void *user)
{
    using namespace dirwin32;
    using namespace dirwin32::ldap;
    if (!path || !base_dn || !sink) {
        SetLastError("DirSimWriteLdif: no file, base DN or sink");
        return DIRSIM_ERR_LOAD;
    }
    try {
        const Settings settings = ReadSettings({}, false);
        if (!settings.problem.empty()) {
            SetLastError("LDAP settings: " + settings.problem);
            return DIRSIM_ERR_LOAD;
        }
        Document document;
        if (!ReadDocumentFile(path, document)) return DIRSIM_ERR_LOAD;
        Server server;
        server.base_dn = base_dn;
        server.has_tree = shared == 0;
        server.tree = document.tree;
        const std::string root = TreeRootDn(server, document.tree);
        std::vector<EntryPlan> plans;
        std::string problem;
        if (!PlanDocument(document, settings, root, plans, problem)) {
            SetLastError(std::string(path) + ": " + problem);
            return DIRSIM_ERR_LOAD;
        }
        std::string out = "# " + std::string(path) + ": the tree " + Utf8FromWide(document.tree) +
                          " below " + (root.empty() ? std::string("the root") : root) +
                          ", for QMUTIL's LDAP schema (qmutil.ldif)\n\n";
        auto emit = [&] {
            sink(out.data(), out.size(), user);
            out.clear();
        };
        if (shared != 0) {
            out += Line("dn", root) + "changetype: add\nobjectClass: qmTree\n" +
                   Line("qmTreeName", Utf8FromWide(document.tree));
            if (document.has_max_values_per_part)
                out += "qmMaxValuesPerPart: " + std::to_string(document.max_values_per_part) + "\n";
            out += "\n";
        }
        for (const EntryPlan &plan : plans) {
            out += Line("dn", plan.dn) + "changetype: add\n";
            for (const auto &[type, values] : plan.attributes)
                for (const std::string &value : values) out += Line(type, value);
            out += "\n";
            emit();
        }
        for (const EntryPlan &plan : plans)
            for (const std::string &group : plan.groups) {
                out += Line("dn", group) + "changetype: modify\nadd: member\n" + Line("member", plan.dn) +
                       "-\n\n";
                emit();
            }
        emit();
        return 0;
    } catch (...) {
        SetLastError("DirSimWriteLdif: out of memory");
        return DIRSIM_ERR_LOAD;
    }
}
