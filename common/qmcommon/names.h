// Typed names are dot-separated, leaf first (CN=WS1.OU=Sales.O=Corp); the
// parent of a name is the text after its first '.'. No escape is honoured:
// "CN=a\.b.O=Corp" has the parent "b.O=Corp", as the directory sees it.
#ifndef QMCOMMON_NAMES_H
#define QMCOMMON_NAMES_H

#include <string>

namespace qmcommon {

// The parent within a NUL-terminated name, or null for a name without a
// '.' (a top-level name). "CN=WS1." has the empty parent.
template <class Unit>
constexpr const Unit *ParentOfName(const Unit *name)
{
    for (; *name != 0; ++name)
        if (*name == Unit('.')) return name + 1;
    return nullptr;
}

// The parent as a string; empty for a top-level name.
template <class Unit>
std::basic_string<Unit> ParentOfName(const std::basic_string<Unit> &name)
{
    const size_t dot = name.find(Unit('.'));
    return dot == std::basic_string<Unit>::npos ? std::basic_string<Unit>() : name.substr(dot + 1);
}

} // namespace qmcommon

#endif
