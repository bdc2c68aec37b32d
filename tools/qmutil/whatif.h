// What-if runs of the lookups: --search-order DIGITS and --ceiling NAME
// make the lookups of a command read a private copy of the search-policy
// cache that holds the given order and ceiling, so that the registry's own
// cache is never written. A command adopts it with one object:
//
//   WhatIfCache what_if(arguments);            // where ChooseRegistry was
//   ... load the directory ...
//   what_if.Start(tree, scope, object);        // before the lookups
//   ... lookups; print what_if.Line(), or what_if.Write(json) ...
//   // the copy goes with the object, on every path
//
// Without either option nothing changes: the object chooses the registry
// as ChooseRegistry does, and Start, Line and Write do nothing.
#ifndef QMUTIL_WHATIF_H
#define QMUTIL_WHATIF_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool.h"

namespace qmtool {

// --search-order DIGITS: one to four digits, '0' the object itself, '1' its
// groups, '2' its containers, as a search policy's "DM:Search Order" holds
// them; the search order with those steps. A usage error otherwise.
uint32_t ParseSearchOrderDigits(const std::string &digits);
// The digits of a search order's steps, up to its first empty step.
std::string SearchOrderDigits(uint32_t order);

#if !defined(_WIN32)
// A registry store of the tool's own (the Linux build's stand-in): a private
// folder (under TMPDIR, else /tmp) holding an empty store, or a copy of
// *copy_of ("" for the stand-in's own store; a missing store gives an empty
// copy), taken with the stand-in's online backup, so that a writer meanwhile
// cannot tear it; the registry calls go to it while the object lives.
// Afterwards they go to *back_to ("" for the stand-in's own choice; null for
// no store at all) and the folder is removed. A ToolError naming `purpose`
// when the store cannot be made.
class PrivateRegistryStore {
public:
    PrivateRegistryStore(const std::string &purpose, const std::string *copy_of,
                         const std::string *back_to);
    ~PrivateRegistryStore();
    PrivateRegistryStore(const PrivateRegistryStore &) = delete;
    PrivateRegistryStore &operator=(const PrivateRegistryStore &) = delete;
    const std::string &Path() const { return path_; }

private:
    void SwitchBack() const;
    void RemoveFolder() const;
    std::string purpose_;
    std::string folder_;
    std::string path_;
    bool back_to_none_ = false;
    std::string back_to_;
};
#endif

class WhatIfCache {
public:
    // Checks the options (a usage error for a bad value). Without either
    // option it chooses the registry (ChooseRegistry) and is done; with one
    // it touches no registry yet.
    explicit WhatIfCache(const ParsedArguments &arguments);
    // Points the registry calls back at no store and removes the copy.
    ~WhatIfCache();
    WhatIfCache(const WhatIfCache &) = delete;
    WhatIfCache &operator=(const WhatIfCache &) = delete;

    bool Active() const { return active_; }

    // Before the lookups of the scope: the first call makes the private copy
    // of the cache (the entries of both scopes as they are) and points the
    // registry calls at it; each call writes the given order and ceiling
    // into the scope's entry there. A part not given stays as the scope's
    // entry holds it; when nothing usable is cached for the scope, the
    // search policy is first discovered for the object (QMCacheSearchPolicy)
    // into the copy, as the lookup would. A ToolError when the copy cannot
    // be made or written.
    void Start(const std::string &tree, uint32_t scope, const std::string &object);

    // "what-if: ..." for the text output: the order and ceiling that the
    // lookups use and where each came from; "" without the options.
    std::string Line() const;
    // The member "what_if"; nothing without the options.
    void Write(Json &json) const;

private:
    struct Prepared {
        uint32_t scope = 0;
        uint32_t order = 0;
        std::string order_from; // "option", "cache" or "discovered"
        std::string ceiling;
        std::string ceiling_from;
    };
    void MakeCopy();
    void RemoveCopy();

    bool active_ = false;
    bool has_order_ = false;
    bool has_ceiling_ = false;
    uint32_t order_ = 0;
    std::string order_digits_;
    std::string ceiling_;            // UTF-8, as given
    std::vector<uint8_t> ceiling_ansi_; // as the cache stores it, with its NUL
    bool trace_ = false;
    std::string real_store_; // Linux: --registry, else "" for the stand-in's own choice
    bool copied_ = false;
#if !defined(_WIN32)
    std::unique_ptr<PrivateRegistryStore> copy_;
#endif
    void *private_key_ = nullptr; // Windows: the private key that stands for HKEY_LOCAL_MACHINE
    std::string private_name_;
    std::vector<Prepared> prepared_;
};

} // namespace qmtool

#endif
