// What the three lookup targets share: the call's arguments and the cached
// search policy decoded from the input, and the registry set to that cache
// before each call.
#ifndef QM_LOOKUP_FUZZ_H
#define QM_LOOKUP_FUZZ_H

#include "fuzz_support.h"
#include "searchpolicy/searchpolicy.h"

namespace qmfuzz {

struct LookupCase {
    uint32_t mode = 0;
    Wide tree;
    uint32_t scope = 2;
    Wide object;
    Wide package_class;
    Wide policy_class;
    int nulls = 0; // 1 tree, 2 object, 3 package class, 4 policy class, 5 output
    bool cached = false;
    uint32_t order = 0;
    Wide ceiling;

    const char16_t *Tree() const { return nulls == 1 ? nullptr : tree.c_str(); }
    const char16_t *Object() const { return nulls == 2 ? nullptr : object.c_str(); }
    const char16_t *PackageClass() const { return nulls == 3 ? nullptr : package_class.c_str(); }
    const char16_t *PolicyClass() const { return nulls == 4 ? nullptr : policy_class.c_str(); }
    bool NullOutput() const { return nulls == 5; }

    // The argument checks that come before any context: 87, 2, or 0 when
    // they pass. A list export tests its buffer size before these.
    int32_t ArgumentCode(bool has_policy_class) const
    {
        if (nulls == 1 || nulls == 2 || nulls == 3 || nulls == 5 || (has_policy_class && nulls == 4))
            return 87;
        if (tree.empty() || package_class.empty() || (has_policy_class && policy_class.empty())) return 87;
        if (object.size() < 3) return 2;
        if (object.size() > QM_MAX_NAME_LENGTH) return 87;
        return 0;
    }
};

inline LookupCase DecodeLookup(FuzzedDataProvider &in)
{
    LookupCase c;
    static const uint32_t kModes[] = {0, 1, 2, 0xFFFFFFFFu};
    c.mode = kModes[in.ConsumeIntegralInRange<int>(0, 3)];
    const int tree_kind = in.ConsumeIntegralInRange<int>(0, 15);
    c.tree = tree_kind == 0 ? Wide() : tree_kind == 1 ? u"Other" : u"T";
    static const uint32_t kScopes[] = {1, 2, 2, 0, 3, 0xFFFFFFFFu};
    c.scope = kScopes[in.ConsumeIntegralInRange<int>(0, 5)];
    c.object = NameArgument(in);
    c.package_class = ClassArgument(in);
    c.policy_class = ClassArgument(in);
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {
        // Mostly classes that the world uses for packages and policies.
        c.package_class = in.ConsumeBool() ? u"PkgClass" : u"pkgclass";
        c.policy_class = in.ConsumeBool() ? u"PolClass" : u"Scheduled Action";
    }
    const int nulls = in.ConsumeIntegralInRange<int>(0, 24);
    c.nulls = nulls <= 5 ? nulls : 0;
    c.cached = in.ConsumeBool();
    if (c.cached) {
        static const uint32_t kOrders[] = {0x00040201u, 0x00010204u, 0x04040404u, 0x00000004u, 0x00000008u,
                                           0x01010401u, 0x00000702u, 0x00000000u, 0x00020100u};
        c.order = in.ConsumeBool() ? kOrders[in.ConsumeIntegralInRange<int>(0, 8)] : in.ConsumeIntegral<uint32_t>();
        c.ceiling = in.ConsumeBool() ? Wide() : WideOf(PickName(in));
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) c.ceiling = u"[Root]";
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) c.ceiling = u"o=corp";
    }
    return c;
}

// The cache as the case wants it, for its scope's entry.
inline void SetCache(const LookupCase &c)
{
    ForgetCachedPolicies();
    if (c.cached) QMFUZZ_CHECK(QMWriteSearchPolicy(c.scope, c.order, c.ceiling.c_str()) == 0, 0);
}

// The names of a name list in an area, up to its closing empty string or
// the area's end; `closed` tells whether the empty string is there.
inline std::vector<Wide> NamesIn(const uint8_t *area, uint32_t size, bool *closed)
{
    std::vector<Wide> names;
    const uint32_t units = size / 2;
    uint32_t i = 0;
    *closed = false;
    while (i < units) {
        char16_t unit;
        std::memcpy(&unit, area + 2 * i, 2);
        if (unit == 0) {
            *closed = true;
            break;
        }
        Wide name;
        while (i < units) {
            std::memcpy(&unit, area + 2 * i, 2);
            if (unit == 0) break;
            name.push_back(unit);
            ++i;
        }
        if (i == units) break; // a name cut off by the end of the area
        names.push_back(name);
        ++i;
    }
    return names;
}

inline bool IsPrefix(const std::vector<Wide> &shorter, const std::vector<Wide> &longer)
{
    if (shorter.size() > longer.size()) return false;
    for (size_t i = 0; i < shorter.size(); ++i)
        if (shorter[i] != longer[i]) return false;
    return true;
}

// Whether every name of the shorter list is in the longer one, in the same
// order, with others between them allowed.
inline bool IsInOrderWithin(const std::vector<Wide> &shorter, const std::vector<Wide> &longer)
{
    size_t next = 0;
    for (const Wide &name : longer)
        if (next < shorter.size() && shorter[next] == name) ++next;
    return next == shorter.size();
}

} // namespace qmfuzz

#endif
