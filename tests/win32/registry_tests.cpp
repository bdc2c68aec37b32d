// The registry over its SQLite store: Windows' results for keys, values and
// handles, case-insensitive names, access rights, read-only and damaged
// stores, stores of the earlier layout, and several processes sharing one
// store, one of them holding it locked.
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "lock_holder.h"
#include "win32_test_support.h"

namespace {

// All bytes differ, so a prefix shows its length: the first four read 1, 2, 3, 4, and kEight + 4
// gives 5, 6, 7, 8.
const BYTE kEight[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Returns the new handle, which the caller must close, or null on any failure. The reason for a
// failure is lost unless the caller passes code.
HKEY Create(HKEY parent, const char *path, REGSAM access = KEY_ALL_ACCESS,
            DWORD *disposition = nullptr, LONG *code = nullptr)
{
    HKEY key = nullptr;
    LONG result = RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                  nullptr, &key, disposition);
    if (code) *code = result;
    return result == ERROR_SUCCESS ? key : nullptr;
}

HKEY Open(HKEY parent, const char *path, REGSAM access, LONG *code = nullptr)
{
    // Starts from a made-up handle, not null, so the null that callers see after a failure comes
    // from the result code and not from what the call left here.
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0xDEADBEEF));
    LONG result = RegOpenKeyExA(parent, path, 0, access, &key);
    if (code) *code = result;
    return result == ERROR_SUCCESS ? key : nullptr;
}

// A missing file gives an empty vector, the same as an empty file.
std::vector<uint8_t> FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

using Registry = RegistryTest;

TEST_F(Registry, MissingKeysAndValuesAreNotFound)
{
    // A non-null start value makes the check below meaningful: the failed open has to write null
    // into the result.
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0xDEADBEEF));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", 0, KEY_READ, &key));
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));

    key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane");
    ASSERT_NE(nullptr, key);
    DWORD type = 0xDEADBEEF, size = 4;
    // Filled with 9 to show that a query for a missing value leaves the caller's data area alone.
    BYTE data[4] = {9, 9, 9, 9};
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Search Order", nullptr, &type, data, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Search Order", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "Search Order"));
    EXPECT_EQ(9, data[0]);
    // Starts as a valid handle, so a failed open that left its result unchanged would hand back
    // the parent key.
    HKEY below = key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(key, "Quillmast", 0, KEY_READ, &below));
    EXPECT_EQ(nullptr, below);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, QueryReportsTypeAndSizeAndRefusesSmallAreas)
{
    SetValue("SOFTWARE\\Test", "Blob", REG_BINARY, kEight, sizeof(kEight));
    HKEY key = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", KEY_READ);
    ASSERT_NE(nullptr, key);

    // Size query: no data pointer.
    DWORD type = 0, size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Blob", nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(8u, size);

    // Too small: 234 and the needed size; the area's contents are undefined
    // (the stand-in leaves the leading bytes there) and nothing is written
    // past it.
    for (DWORD room : {0u, 1u, 4u, 7u}) {
        Guarded area(room);
        // The size is both input and output. Each refused call leaves 8 in it, so without this
        // reset the next round would claim 8 bytes of room in a smaller area.
        size = room;
        EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "Blob", nullptr, &type, area.data(), &size));
        EXPECT_EQ(8u, size) << room;
        // With no room at all this compares zero bytes and passes; the guard check below still
        // applies.
        EXPECT_EQ(0, std::memcmp(area.data(), kEight, room));
        EXPECT_TRUE(area.Intact());
    }

    // Exactly or more than enough.
    for (DWORD room : {8u, 12u}) {
        Guarded area(room);
        size = room;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Blob", nullptr, &type, area.data(), &size));
        EXPECT_EQ(8u, size);
        EXPECT_EQ(0, std::memcmp(area.data(), kEight, 8));
        // With 12 bytes of room the value fills the first 8, and the last 4 must stay as they
        // were.
        EXPECT_TRUE(area.Untouched(8));
        EXPECT_TRUE(area.Intact());
    }

    // A data pointer needs a size; the reserved word must be null.
    BYTE data[8];
    // Without a size the call cannot know how large the area is, so it refuses before it looks at
    // the data.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(key, "Blob", nullptr, &type, data, nullptr));
    DWORD reserved = 0;
    size = 8;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(key, "Blob", &reserved, &type, data, &size));
    // Neither data nor size: whether it exists.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Blob", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, ValuesKeepTypeAndBytesExactly)
{
    // In little-endian order these are the bytes 1, 2, 4, 0, which is how the table below expects
    // them.
    const DWORD order = 0x00040201;
    const char ceiling[] = "OU=Sales.O=Corp";
    const BYTE two[2] = {0x02, 0x04};
    // Zero bytes at the start, in the middle and at the end: a value handled as a C string would
    // lose data here.
    const BYTE odd[5] = {0, 0xFF, 0, 0x80, 0};
    SetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order", REG_DWORD,
             &order, 4);
    SetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Context Ceiling", REG_SZ,
             ceiling, sizeof(ceiling));
    SetValue("SOFTWARE\\T", "Two", REG_BINARY, two, 2);
    // The type is no named registry type; it has to come back as the same number.
    SetValue("SOFTWARE\\T", "Odd", 0x12345678u, odd, 5);
    // A null data pointer is accepted together with length 0, and the value exists afterwards with
    // no bytes.
    SetValue("SOFTWARE\\T", "Empty", REG_SZ, nullptr, 0);
    SetValue("SOFTWARE\\T", nullptr, REG_DWORD, &order, 4); // the key's default value

    struct Expected {
        const char *path;
        const char *name;
        DWORD type;
        std::vector<BYTE> data;
    };
    const Expected expected[] = {
        {"SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order", REG_DWORD, {1, 2, 4, 0}},
        {"SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Context Ceiling", REG_SZ,
         std::vector<BYTE>(ceiling, ceiling + sizeof(ceiling))},
        {"SOFTWARE\\T", "Two", REG_BINARY, {2, 4}},
        {"SOFTWARE\\T", "Odd", 0x12345678u, {0, 0xFF, 0, 0x80, 0}},
        {"SOFTWARE\\T", "Empty", REG_SZ, {}},
        {"SOFTWARE\\T", "", REG_DWORD, {1, 2, 4, 0}},
    };
    // Everything is written before anything is read, so a value that overwrote another one would
    // show up here. The default value, set under a null name, is read back under the empty name.
    for (const Expected &e : expected) {
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(ERROR_SUCCESS, GetValue(e.path, e.name, &type, &data)) << e.name;
        EXPECT_EQ(e.type, type) << e.name;
        EXPECT_EQ(e.data, data) << e.name;
    }
}

TEST_F(Registry, StringWithoutNulGetsOneOnlyWhenThereIsRoom)
{
    // An array and not a string literal, so no NUL goes into the store.
    const char text[3] = {'a', 'b', 'c'};
    SetValue("SOFTWARE\\T", "Text", REG_SZ, text, 3);
    HKEY key = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", KEY_QUERY_VALUE);
    ASSERT_NE(nullptr, key);
    DWORD type, size = 3;
    // No room for a fourth byte: the call still succeeds, reports 3 and adds no NUL.
    Guarded exact(3);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Text", nullptr, &type, exact.data(), &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0, std::memcmp(exact.data(), "abc", 3));
    EXPECT_TRUE(exact.Intact());

    Guarded roomy(6);
    size = 6;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Text", nullptr, &type, roomy.data(), &size));
    EXPECT_EQ(3u, size);
    // Compares four bytes, one more than the reported size, so the literal's own NUL demands a
    // zero after the text. The size still reports 3 because it counts what is stored.
    EXPECT_EQ(0, std::memcmp(roomy.data(), "abc", 4));
    EXPECT_TRUE(roomy.Untouched(4));
    EXPECT_TRUE(roomy.Intact());

    // An empty string stays empty: nothing is written.
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    SetValue("SOFTWARE\\T", "Empty", REG_SZ, nullptr, 0);
    key = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", KEY_QUERY_VALUE);
    // Even with four bytes of room an empty string gets no NUL, unlike the text above.
    Guarded empty(4);
    size = 4;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Empty", nullptr, &type, empty.data(), &size));
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(empty.Untouched(0));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, CreateMakesTheKeysAboveAndReportsWhatItDid)
{
    DWORD disposition = 0;
    // Neither A nor A\B exists yet, so one call has to make three keys; the disposition speaks of
    // the last one.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "A\\B\\C", KEY_ALL_ACCESS, &disposition);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));

    // The same path in lower case finds the existing key, so nothing is created.
    key = Create(HKEY_LOCAL_MACHINE, "a\\b\\c", KEY_ALL_ACCESS, &disposition);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);

    // Relative to an open key, and a sibling created below an existing one.
    HKEY a = Open(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS);
    ASSERT_NE(nullptr, a);
    // B exists below A and D does not. The disposition reports a new key because the last part of
    // the path is new.
    HKEY sibling = Create(a, "B\\D", KEY_ALL_ACCESS, &disposition);
    ASSERT_NE(nullptr, sibling);
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    // The three are key, a and sibling. The keys made on the way down to them take no handles.
    EXPECT_EQ(3u, QMWin32OpenKeys());
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(sibling));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(0u, QMWin32OpenKeys());

    // Repeated and trailing backslashes separate nothing.
    for (const char *path : {"A", "A\\B", "A\\B\\C", "A\\B\\D", "A\\B\\", "A\\\\B", "A\\B\\\\"}) {
        LONG code;
        HKEY opened = Open(HKEY_LOCAL_MACHINE, path, KEY_READ, &code);
        EXPECT_EQ(ERROR_SUCCESS, code) << path;
        // Closed at once, so that the handle count at the end of the test covers the opens and
        // creates that fail.
        if (opened) RegCloseKey(opened);
    }
    // A path may not start with a backslash (ERROR_BAD_PATHNAME).
    for (const char *path : {"\\A", "\\"}) {
        LONG code;
        EXPECT_EQ(nullptr, Open(HKEY_LOCAL_MACHINE, path, KEY_READ, &code));
        EXPECT_EQ(161, code) << path;
        // Creating follows the same rule as opening; otherwise a path that can be created could
        // not be opened again.
        EXPECT_EQ(nullptr, Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, nullptr, &code));
        EXPECT_EQ(161, code) << path;
    }
    EXPECT_EQ(0u, QMWin32OpenKeys());
}

TEST_F(Registry, NullOrEmptySubKeyOpensTheSameKeyAgain)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Same");
    ASSERT_NE(nullptr, key);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_BINARY, kEight, 8));
    for (const char *sub : {static_cast<const char *>(nullptr), ""}) {
        HKEY again = Open(key, sub, KEY_READ);
        ASSERT_NE(nullptr, again);
        // Opening the same key again gives a second handle with its own lifetime: closing it below
        // leaves the first one usable.
        EXPECT_NE(key, again);
        DWORD size = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(again, "V", nullptr, nullptr, nullptr, &size));
        EXPECT_EQ(8u, size);
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(again));
    }
    // For the predefined key, the predefined key itself; creating gives a
    // handle of its own.
    for (const char *sub : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(HKEY_LOCAL_MACHINE, Open(HKEY_LOCAL_MACHINE, sub, KEY_READ));
    }
    // Opening the predefined key took no handle, so the one open handle is key. That is also why
    // the results of the loop above need no closing.
    EXPECT_EQ(1u, QMWin32OpenKeys());
    DWORD disposition = 0;
    // Unlike the open above, this gives a counted handle that has to be closed. Nothing new is
    // made, so the disposition says that the key existed.
    HKEY root = Create(HKEY_LOCAL_MACHINE, "", KEY_READ, &disposition);
    ASSERT_NE(nullptr, root);
    EXPECT_NE(HKEY_LOCAL_MACHINE, root);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    // A path opened below this handle starts at the same place as one below HKEY_LOCAL_MACHINE.
    HKEY below = Open(root, "software\\same", KEY_READ);
    EXPECT_NE(nullptr, below);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(below));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(root));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, NamesMatchWithoutRegardToCase)
{
    const DWORD first = 1, second = 2;
    SetValue("SOFTWARE\\Orvane\\User Search Policy", "Search Order", REG_DWORD, &first, 4);
    // Another spelling reaches the same key and the same value.
    SetValue("software\\ORVANE\\user search policy", "SEARCH ORDER", REG_DWORD, &second, 4);
    DWORD type;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, GetValue("Software\\Orvane\\USER Search Policy", "search order", &type, &data));
    // The second write replaced the first: with 2 stored under another spelling, a read in a third
    // spelling gives 2.
    EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0}), data);

    DWORD disposition = 0;
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\orvane", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    // The name to delete is relative to the handle, and its case does not matter either.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "USER SEARCH POLICY"));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetValue("SOFTWARE\\Orvane\\User Search Policy", "Search Order", &type, &data));
}

TEST_F(Registry, NamesAreDataNotSql)
{
    // A quote, the end of an SQL statement, LIKE wildcards, a control character, and bytes that
    // are not valid UTF-8. Each one serves as key name, value name and data.
    const char *names[] = {"O'Brien", "x\"; DROP TABLE keys; --", "%_*?", "Tab\there", "\xe9t\xe9"};
    for (const char *name : names) {
        std::string path = std::string("SOFTWARE\\") + name;
        SetValue(path.c_str(), name, REG_BINARY, name, static_cast<DWORD>(std::strlen(name)));
    }
    // A second loop, so that all names are in the store before the first is read. A name that had
    // acted as SQL would have damaged the others by now.
    for (const char *name : names) {
        std::string path = std::string("SOFTWARE\\") + name;
        DWORD type;
        std::vector<BYTE> data;
        ASSERT_EQ(ERROR_SUCCESS, GetValue(path.c_str(), name, &type, &data)) << name;
        EXPECT_EQ(std::string(name), std::string(data.begin(), data.end()));
    }
    // LIKE-style patterns match nothing but themselves.
    LONG code;
    // Taken as a LIKE pattern, this would match every key made above.
    EXPECT_EQ(nullptr, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\%", KEY_READ, &code));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, code);
}

TEST_F(Registry, StorePathIsAFileNameEvenWhenItLooksLikeAUri)
{
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
    // The name below is relative, so it lands in the working directory; the test moves into its
    // own folder to keep the file there.
    ASSERT_EQ(0, chdir(folder_.path().c_str()));
    // Read as a URI this would mean a database in memory, which leaves no file behind. The access
    // check below tells the two apart.
    const char *uri = "file:store.sqlite?mode=memory";
    EXPECT_EQ(0, QMWin32SetRegistryPath(uri));
    SetValue("SOFTWARE\\Uri", "V", REG_BINARY, kEight, 8);
    // The value went into the file of that very name, and stays there.
    EXPECT_EQ(0, access(uri, F_OK));
    ASSERT_EQ(0, QMWin32SetRegistryPath(uri));
    DWORD type;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Uri", "V", &type, &data));
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(0, chdir(here));
}

TEST_F(Registry, KeysWithSubkeysAreNotDeletedAndDeletionTakesTheValues)
{
    SetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order", REG_DWORD, kEight, 4);
    SetValue("SOFTWARE\\Orvane\\Quillmast", "Kept", REG_DWORD, kEight, 4);
    // Refused because Search Policy is below it. The same call for that lower key succeeds next,
    // since nothing is below that one.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Quillmast"));
    EXPECT_EQ(ERROR_SUCCESS,
              RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Quillmast\\Search Policy"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Quillmast\\Search Policy"));
    // The keys above stay, with their values.
    DWORD type;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Orvane\\Quillmast", "Kept", &type, &data));

    // A key made again under the same name starts without values.
    MakeKey("SOFTWARE\\Orvane\\Quillmast\\Search Policy");
    // The new key has the old name but not the old contents. Values that outlived their key would
    // come back here.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              GetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order", &type, &data));

    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyA(HKEY_LOCAL_MACHINE, nullptr));
    // An empty name means the key of the handle itself, here the predefined key, which cannot be
    // deleted. A null name is a bad parameter instead.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""));
}

TEST_F(Registry, ReadHandlesCannotWriteAndWriteHandlesCannotRead)
{
    SetValue("SOFTWARE\\Rights", "V", REG_BINARY, kEight, 8);
    // KEY_READ includes neither the right to set values nor the right to create subkeys.
    HKEY reader = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", KEY_READ);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(reader, "V", 0, REG_BINARY, kEight, 4));
    // V exists and New does not, yet the answer is the same: the handle's rights decide, whatever
    // the store holds.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(reader, "New", 0, REG_BINARY, kEight, 4));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(reader, "V"));
    LONG code;
    EXPECT_EQ(nullptr, Create(reader, "Sub", KEY_ALL_ACCESS, nullptr, &code));
    EXPECT_EQ(ERROR_ACCESS_DENIED, code);
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(reader, "V", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(reader));

    // KEY_SET_VALUE alone does not allow queries, so even asking for the size is refused.
    HKEY writer = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", KEY_SET_VALUE);
    ASSERT_NE(nullptr, writer);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExA(writer, "V", nullptr, nullptr, nullptr, &size));
    // Writes 2 bytes over the 8 stored ones. The read below must give just those two, with no
    // remainder of the longer value.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(writer, "V", 0, REG_BINARY, kEight, 2));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(writer));

    DWORD type;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Rights", "V", &type, &data));
    EXPECT_EQ((std::vector<BYTE>{1, 2}), data);
}

TEST_F(Registry, HandleOfADeletedKeyReportsIt)
{
    HKEY stale = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone");
    ASSERT_NE(nullptr, stale);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(stale, "V", 0, REG_BINARY, kEight, 8));
    // An open handle does not stop the deletion; it turns the handle stale.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone"));
    // Even once a key of the same name exists again.
    MakeKey("SOFTWARE\\Gone");
    DWORD size = 8;
    BYTE data[8];
    // The handle stands for the key it was opened on, not for its name, so it must not reach the
    // new key at the same path.
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(stale, "V", nullptr, nullptr, data, &size));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(stale, "V", 0, REG_BINARY, kEight, 8));
    EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueA(stale, "V"));
    LONG code;
    // The empty subkey means the handle's own key, which is gone. Taking it for a path of its own
    // would miss that.
    EXPECT_EQ(nullptr, Open(stale, "", KEY_READ, &code));
    EXPECT_EQ(ERROR_KEY_DELETED, code);
    EXPECT_EQ(nullptr, Create(stale, "Sub", KEY_ALL_ACCESS, nullptr, &code));
    EXPECT_EQ(ERROR_KEY_DELETED, code);
    // A stale handle is still a handle: it must be closed, and closing it succeeds.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(stale));
}

TEST_F(Registry, HandlesAreCheckedAndCounted)
{
    EXPECT_EQ(0u, QMWin32OpenKeys());
    HKEY a = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\A");
    HKEY b = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", KEY_READ);
    EXPECT_EQ(2u, QMWin32OpenKeys());
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
    // A second close is an error and must not lower the count again, which stays at 1 for b.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(a));
    EXPECT_EQ(1u, QMWin32OpenKeys());
    // A closed handle, a null one and made-up ones are refused.
    const HKEY bad[] = {a, nullptr, reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234)),
                        reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u))};
    // The last entry is the number Windows gives HKEY_CURRENT_USER; it is refused here like the
    // other made-up handles.
    for (HKEY key : bad) {
        DWORD size = 0;
        HKEY out;
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(key, "V", nullptr, nullptr, nullptr, &size));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExA(key, "V", 0, REG_BINARY, kEight, 1));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(key, "X", 0, KEY_READ, &out));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteValueA(key, "V"));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyA(key, "X"));
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
    // Closing the predefined key does nothing.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
    // Closing the predefined key changed nothing, so b is still the one counted.
    EXPECT_EQ(1u, QMWin32OpenKeys());
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
    EXPECT_EQ(0u, QMWin32OpenKeys());
    // No result pointer.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr));
    // Any failure will do here. What matters is in the next check: no handle was opened that the
    // caller could not close.
    EXPECT_NE(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, QMWin32OpenKeys());
}

TEST_F(Registry, SwitchingStoresSwitchesEverything)
{
    SetValue("SOFTWARE\\First", "V", REG_BINARY, kEight, 8);
    // Stays open across the switch, to show what a handle is worth once another store is current.
    HKEY old_handle = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\First", KEY_READ);
    ASSERT_NE(nullptr, old_handle);
    std::string second = folder_.File("second.sqlite");
    ASSERT_EQ(0, QMWin32SetRegistryPath(second.c_str()));
    DWORD type;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetValue("SOFTWARE\\First", "V", &type, &data));
    // A handle of the other store names no key of this one.
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(old_handle, "V", nullptr, nullptr, nullptr, &size));
    // Closing works although the handle's store is no longer the current one.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(old_handle));
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    // Coming back finds the data again: switching away changed nothing in the first store.
    EXPECT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\First", "V", &type, &data));
}

TEST_F(Registry, SettingTheSamePathAgainKeepsHandles)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept");
    ASSERT_NE(nullptr, key);
    // The path already in use. Unlike a switch to another store, this must leave key working, as
    // the write below shows.
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_BINARY, kEight, 8));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, AnotherFileMovedOverTheStoreIsReadAfresh)
{
    // Two stores whose keys were made in different orders, so that the same
    // key has different ids in each.
    std::string other = folder_.File("other.sqlite");
    ASSERT_EQ(0, QMWin32SetRegistryPath(other.c_str()));
    // Here Filler is made before Moved, while in store_ Moved comes right after SOFTWARE. A handle
    // that relied on the id alone could reach the wrong key after the rename.
    MakeKey("SOFTWARE\\Filler");
    SetValue("SOFTWARE\\Moved", "V", REG_BINARY, "other", 5);
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    SetValue("SOFTWARE\\Moved", "V", REG_BINARY, "first", 5);
    HKEY stale = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Moved", KEY_READ);
    ASSERT_NE(nullptr, stale);

    // The path now names another file, while one opened earlier would still read the old data. The
    // next call has to notice the change without being told through QMWin32SetRegistryPath.
    ASSERT_EQ(0, rename(other.c_str(), store_.c_str()));
    DWORD type, size = 8;
    BYTE data[8];
    // The handle came from the replaced file. It is refused even though the new file has a key at
    // the same path.
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(stale, "V", nullptr, &type, data, &size));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(stale));
    std::vector<BYTE> value;
    ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Moved", "V", &type, &value));
    EXPECT_EQ("other", std::string(value.begin(), value.end()));

    // Removed: the next write makes a new, empty store.
    ASSERT_EQ(0, unlink(store_.c_str()));
    // With the file gone the data is gone too; nothing may be answered from what was read before.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetValue("SOFTWARE\\Moved", "V", &type, &value));
    SetValue("SOFTWARE\\New", "V", REG_BINARY, kEight, 1);
    EXPECT_EQ(0, access(store_.c_str(), F_OK));
}

TEST_F(Registry, StoreThatCannotBeOpenedReadsNothingAndRefusesWrites)
{
    // The folder does not exist, so neither an existing nor a new store can be opened there.
    std::string nowhere = folder_.File("missing-folder/registry.sqlite");
    EXPECT_NE(0, QMWin32SetRegistryPath(nowhere.c_str()));
    LONG code;
    // Reads answer as an empty registry would, so callers see a missing key and not a special
    // error. Writes below get access denied.
    EXPECT_EQ(nullptr, Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &code));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, code);
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(HKEY_LOCAL_MACHINE, "V", nullptr, nullptr, nullptr, &size));
    // Creating counts as a write, so it gives access denied where opening the same key gives not
    // found.
    EXPECT_EQ(nullptr, Create(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_ALL_ACCESS, nullptr, &code));
    EXPECT_EQ(ERROR_ACCESS_DENIED, code);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(HKEY_LOCAL_MACHINE, "V", 0, REG_BINARY, kEight, 1));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE"));
}

TEST_F(Registry, ReadOnlyStoreKeepsReadingAndRefusesWrites)
{
    SetValue("SOFTWARE\\Orvane\\User Search Policy", "Search Order", REG_DWORD, kEight, 4);
    SetValue("SOFTWARE\\Orvane\\User Search Policy", "Context Ceiling", REG_SZ, "O=Corp", 7);
    // Taken before the refused writes and compared after both rounds: a refusal must not change a
    // single byte of the file.
    const std::vector<uint8_t> before = FileBytes(store_);
    ASSERT_EQ(0, chmod(store_.c_str(), 0444));

    // Both the store already open and one opened afresh.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
        }
        DWORD type;
        std::vector<BYTE> data;
        EXPECT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Orvane\\User Search Policy", "Search Order", &type, &data));
        EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), data);
        EXPECT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Orvane\\User Search Policy", "Context Ceiling", &type, &data));

        // Opening with full rights succeeds; the refusal comes with the write itself. A program
        // that asks for more than it needs can still read.
        HKEY key = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\User Search Policy", KEY_ALL_ACCESS);
        ASSERT_NE(nullptr, key);
        EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "Search Order", 0, REG_DWORD, kEight, 4));
        EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(key, "Context Ceiling"));
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
        LONG code;
        // This key exists, so nothing would have to be made, and creating is refused all the same.
        EXPECT_EQ(nullptr, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\User Search Policy",
                                  KEY_ALL_ACCESS, nullptr, &code));
        EXPECT_EQ(ERROR_ACCESS_DENIED, code);
        EXPECT_EQ(nullptr, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_ALL_ACCESS, nullptr, &code));
        EXPECT_EQ(ERROR_ACCESS_DENIED, code);
        EXPECT_EQ(ERROR_ACCESS_DENIED,
                  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\User Search Policy"));
    }
    EXPECT_EQ(before, FileBytes(store_));

    // Writable again: writes work again.
    ASSERT_EQ(0, chmod(store_.c_str(), 0644));
    // Writes the bytes 5, 6, 7, 8, which differ from the stored 1, 2, 3, 4.
    SetValue("SOFTWARE\\Orvane\\User Search Policy", "Search Order", REG_DWORD, kEight + 4, 4);
}

// Another user reads a store whose file and folder it may not write, with
// no log or index beside the file (the last program to close it folded
// the log in): SQLite can make no index there, and the store is read all
// the same.
pid_t RunChild(int (*body)(const std::string &), const std::string &store);

// Runs in a child because it gives up root for good. Each failing step has its own exit code from
// 20 to 24, which reaches the parent in the wait status.
int ReadAsNobody(const std::string &store)
{
    // The group has to change first: once the user is no longer root, the process may not change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 20;
    if (QMWin32SetRegistryPath(store.c_str()) != 0) return 21;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shut", 0, KEY_READ, &key) != ERROR_SUCCESS) return 22;
    char data[8] = {};
    DWORD size = sizeof data;
    LONG code = RegQueryValueExA(key, "V", nullptr, nullptr, reinterpret_cast<BYTE *>(data), &size);
    RegCloseKey(key);
    // The value was stored as four bytes without a NUL, so the size must be 4 and the text is
    // compared by length.
    if (code != ERROR_SUCCESS || size != 4 || std::memcmp(data, "shut", 4) != 0) return 23;
    BYTE one = 1;
    if (RegSetValueExA(HKEY_LOCAL_MACHINE, "V", 0, REG_BINARY, &one, 1) != ERROR_ACCESS_DENIED) return 24;
    return 0;
}

TEST_F(Registry, ReadOnlyStoreInAFolderThatCannotBeWrittenIsStillRead)
{
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const std::string folder = folder_.File("shut");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string shut = folder + "/registry.sqlite";
    ASSERT_EQ(0, QMWin32SetRegistryPath(shut.c_str()));
    SetValue("SOFTWARE\\Shut", "V", REG_BINARY, "shut", 4);
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str())); // lets go of it
    // Checks the starting point this test depends on: with a log still beside the file, the child
    // would be reading a different situation.
    ASSERT_NE(0, access((shut + "-wal").c_str(), F_OK));
    ASSERT_EQ(0, chmod(shut.c_str(), 0444));
    // Lets the other user pass through the outer folder; without that the child could fail on the
    // path instead of on the store.
    ASSERT_EQ(0, chmod(folder_.path().c_str(), 0755));
    const std::vector<uint8_t> before = FileBytes(shut);

    pid_t child = RunChild(ReadAsNobody, shut);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(before, FileBytes(shut));
    // The read must have managed without an index file and must not have left one behind.
    EXPECT_NE(0, access((shut + "-shm").c_str(), F_OK));
}

TEST_F(Registry, DamagedStoresGiveRegistryCodesAndAreLeftAlone)
{
    // A healthy store with enough keys to span several pages.
    for (int i = 0; i < 300; ++i) {
        std::string path = "SOFTWARE\\Many\\Key" + std::to_string(i);
        // 300 values of 100 bytes come to 30000 bytes of data, well over the 8192 that the check
        // below asks for.
        std::string value(100, static_cast<char>('a' + i % 26));
        SetValue(path.c_str(), "Data", REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    }
    const std::vector<uint8_t> healthy = FileBytes(store_);
    ASSERT_GT(healthy.size(), 8192u);

    // Not a database at all: ERROR_BADDB; a database that is damaged:
    // ERROR_REGISTRY_CORRUPT.
    struct Damage {
        const char *what;
        std::vector<uint8_t> bytes;
        LONG code;
    };
    std::vector<uint8_t> garbage(4096);
    // A fixed pattern (3, 10, 17 and so on, modulo 256) instead of random bytes, so that a failure
    // can be repeated.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7 + 3);
    // The first half keeps a valid header that describes a larger file than is there, hence
    // damaged and not "no database".
    std::vector<uint8_t> truncated(healthy.begin(), healthy.begin() + healthy.size() / 2);
    std::vector<uint8_t> scribbled = healthy;
    // Leaves the first 4096 bytes alone. The file still starts as a database, and the noise is met
    // when the pages after that are read.
    for (size_t i = 4096; i < scribbled.size(); ++i) scribbled[i] = static_cast<uint8_t>(i * 13);
    // SQLite's header takes 100 bytes. These 60 begin like a database, so the code is the one for
    // damage and not ERROR_BADDB.
    std::vector<uint8_t> short_header(healthy.begin(), healthy.begin() + 60);
    const Damage damages[] = {
        {"garbage", garbage, ERROR_BADDB},
        {"text", std::vector<uint8_t>(300, 'x'), ERROR_BADDB},
        {"truncated", truncated, ERROR_REGISTRY_CORRUPT},
        {"scribbled", scribbled, ERROR_REGISTRY_CORRUPT},
        {"short header", short_header, ERROR_REGISTRY_CORRUPT},
    };
    for (const Damage &damage : damages) {
        // Every kind of damage gets its own file, so the healthy store is left out of it.
        std::string path = folder_.File(std::string(damage.what) + ".sqlite");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char *>(damage.bytes.data()),
                      static_cast<std::streamsize>(damage.bytes.size()));
        }
        // The store opens; each call then reports the damage.
        EXPECT_EQ(0, QMWin32SetRegistryPath(path.c_str())) << damage.what;
        // Takes keys 0, 7, 14 up to 294, which is 43 reads spread over the store.
        for (int i = 0; i < 300; i += 7) {
            std::string key_path = "SOFTWARE\\Many\\Key" + std::to_string(i);
            DWORD type;
            std::vector<BYTE> data;
            EXPECT_EQ(damage.code, GetValue(key_path.c_str(), "Data", &type, &data)) << damage.what;
        }
        LONG code;
        // Writing reports the same code as reading. A different one could lead a caller to take
        // the store for merely locked or read-only.
        EXPECT_EQ(nullptr, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fresh", KEY_ALL_ACCESS, nullptr, &code));
        EXPECT_EQ(damage.code, code) << damage.what;
        EXPECT_EQ(damage.code, RegSetValueExA(HKEY_LOCAL_MACHINE, "V", 0, REG_BINARY, kEight, 8));
        EXPECT_EQ(damage.code, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Many\\Key1"));
        DWORD size = 0;
        EXPECT_EQ(damage.code, RegQueryValueExA(HKEY_LOCAL_MACHINE, "V", nullptr, nullptr, nullptr, &size));
        // A damaged store is never replaced by an empty one.
        EXPECT_EQ(damage.bytes, FileBytes(path)) << damage.what;
        EXPECT_EQ(0u, QMWin32OpenKeys());
    }
    // The healthy store was not touched by any of this.
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    DWORD type;
    std::vector<BYTE> data;
    // The last key written; finding it shows that the store was kept whole.
    EXPECT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Many\\Key299", "Data", &type, &data));
}

// The log and its index beside the store, damaged while no program had the
// store open: never a crash, never a wrong value; the store's own data
// stays and the next write works.
TEST_F(Registry, DamagedLogBesideTheStoreIsNotTakenForData)
{
    // The value that has to survive all four kinds of damage; the loop does not write it again.
    SetValue("SOFTWARE\\Logged", "V", REG_BINARY, "kept", 4);
    std::string elsewhere = folder_.File("elsewhere.sqlite");
    std::vector<uint8_t> log_header = {0x37, 0x7f, 0x06, 0x82, 0x00, 0x2d, 0xe2, 0x18, 0, 0, 0x10, 0};
    log_header.resize(32 + 24 + 4096, 0x5A); // a header, then a frame whose checksums are wrong
    // 40000 bytes of a fixed pattern, used both as a log and as an index.
    std::vector<uint8_t> garbage(40000);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 7);
    struct Damage {
        const char *what;
        const char *suffix;
        std::vector<uint8_t> bytes;
    };
    const Damage damages[] = {
        {"garbage log", "-wal", garbage},
        {"log with a bad frame", "-wal", log_header},
        {"garbage index", "-shm", garbage},
        {"short index", "-shm", std::vector<uint8_t>(10, 0xFF)},
    };
    // The rounds build on one another: the same store is damaged, read and written four times, so
    // a loss in one round shows in the next.
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.what);
        ASSERT_EQ(0, QMWin32SetRegistryPath(elsewhere.c_str())); // lets go of the store
        {
            // Truncating replaces whatever file of that name is there. The block closes the stream
            // before the store is opened again.
            std::ofstream out(store_ + damage.suffix, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(damage.bytes.data()),
                      static_cast<std::streamsize>(damage.bytes.size()));
        }
        ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
        DWORD type;
        std::vector<BYTE> data;
        LONG code = GetValue("SOFTWARE\\Logged", "V", &type, &data);
        ASSERT_EQ(ERROR_SUCCESS, code);
        EXPECT_EQ("kept", std::string(data.begin(), data.end()));
        // Takes the first three letters of the description: gar, log, gar, sho. Neighbouring
        // rounds differ, so a lost write would show as the previous round's value.
        SetValue("SOFTWARE\\Logged", "W", REG_BINARY, damage.what, 3);
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Logged", "W", &type, &data));
        EXPECT_EQ(std::string(damage.what, 3), std::string(data.begin(), data.end()));
    }
}

TEST_F(Registry, DefaultStoreFollowsTheEnvironment)
{
    const char *saved_registry = std::getenv("QM_REGISTRY");
    const char *saved_state = std::getenv("XDG_STATE_HOME");
    // Copied because a pointer from getenv may become invalid once setenv changes the environment.
    // The pointers are later tested for null but not read.
    std::string keep_registry = saved_registry ? saved_registry : "";
    std::string keep_state = saved_state ? saved_state : "";

    std::string named = folder_.File("named.sqlite");
    setenv("QM_REGISTRY", named.c_str(), 1);
    // Null asks for the default store, and QM_REGISTRY names it while it is set.
    ASSERT_EQ(0, QMWin32SetRegistryPath(nullptr));
    SetValue("SOFTWARE\\Env", "V", REG_BINARY, kEight, 1);
    EXPECT_EQ(0, access(named.c_str(), F_OK));

    unsetenv("QM_REGISTRY");
    std::string state = folder_.File("state");
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // The empty path asks for the default as well. With QM_REGISTRY unset, the place now comes
    // from XDG_STATE_HOME.
    ASSERT_EQ(0, QMWin32SetRegistryPath(""));
    DWORD type;
    std::vector<BYTE> data;
    // The value written a moment ago is not found, so this really is another store and not the one
    // named before.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetValue("SOFTWARE\\Env", "V", &type, &data));
    SetValue("SOFTWARE\\Env", "V", REG_BINARY, kEight, 2);
    // The test makes neither the folder nor its qmutil subfolder, so the write above had to.
    EXPECT_EQ(0, access((state + "/qmutil/registry.sqlite").c_str(), F_OK));

    if (saved_registry) setenv("QM_REGISTRY", keep_registry.c_str(), 1);
    // Tells a variable that was set to nothing from one that was not set: the first is restored as
    // empty, the second is removed.
    if (saved_state) setenv("XDG_STATE_HOME", keep_state.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
}

TEST_F(Registry, ThreadsShareOneStore)
{
    constexpr int kThreads = 8, kRounds = 40;
    std::vector<std::thread> threads;
    // One counter per thread, so counting needs no lock. The counters are read after all threads
    // have been joined.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                // Each thread has a key of its own; what the threads share is the store and the
                // table of handles.
                std::string path = "SOFTWARE\\Threads\\T" + std::to_string(t);
                HKEY key = nullptr;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS) {
                    ++failures[t];
                    // Skips the close too, since a failed create leaves no handle to close.
                    continue;
                }
                // Different for each thread and round: thread 3 in round 7 writes 3007. A read
                // that returned another thread's value or an older one would not match.
                DWORD value = static_cast<DWORD>(t * 1000 + round), back = 0, size = 4;
                if (RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4) !=
                        ERROR_SUCCESS ||
                    RegQueryValueExA(key, "V", nullptr, nullptr, reinterpret_cast<BYTE *>(&back),
                                     &size) != ERROR_SUCCESS ||
                    back != value)
                    ++failures[t];
                RegCloseKey(key);
            }
        });
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
}

// Runs body in a child process; the child's exit status is what body returns.
pid_t RunChild(int (*body)(const std::string &), const std::string &store)
{
    pid_t pid = fork();
    // The child leaves through _exit, so the rest of the test, its destructors and the exit
    // handlers run in the parent alone. A failed fork returns -1, which callers check for.
    if (pid == 0) _exit(body(store));
    return pid;
}

constexpr int kWrites = 150;

// Returns 0, or 10 when the key could not be made and 11 when the value could not be set, so the
// exit status names the failing step. The first failure ends the run.
int WriteMany(char letter, size_t length)
{
    std::vector<BYTE> value(length, static_cast<BYTE>(letter));
    for (int i = 0; i < kWrites; ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return 10;
        LONG code = RegSetValueExA(key, "Value", 0, REG_BINARY, value.data(),
                                   static_cast<DWORD>(value.size()));
        // Closes the handle before looking at the result, so that a failed write leaves no handle
        // open.
        RegCloseKey(key);
        if (code != ERROR_SUCCESS) return 11;
    }
    return 0;
}

// The two writers differ in letter and in length, so a mixture gives itself away by either. The
// unused parameter fits the signature that RunChild wants.
int WriterA(const std::string &) { return WriteMany('A', 100); }
int WriterB(const std::string &) { return WriteMany('B', 37); }

// Changes a value, deletes another and removes a key, as some other
// writer does while this thread holds what it read before.
int ChangeEverything(const std::string &)
{
    // The codes 10, 11 and 12 stand for open, change and delete. The function returns them instead
    // of asserting, because it also runs in a child whose exit status is all the parent sees.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seen", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 10;
    LONG set = RegSetValueExA(key, "V", 0, REG_BINARY, reinterpret_cast<const BYTE *>("new"), 3);
    LONG removed = RegDeleteValueA(key, "W");
    RegCloseKey(key);
    if (set != ERROR_SUCCESS || removed != ERROR_SUCCESS) return 11;
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seen\\Gone") == ERROR_SUCCESS ? 0 : 12;
}

// A thread answers repeated reads from what it found while the store is
// unchanged; a write by anyone, here or in another process, must show in
// the next read all the same.
TEST_F(Registry, ReadsSeeEveryWriteMadeBeforeThem)
{
    enum Writer { kSameThread, kOtherThread, kOtherProcess };
    for (Writer writer : {kSameThread, kOtherThread, kOtherProcess}) {
        // Puts back what the previous writer changed or removed, so that each of the three starts
        // from the same contents.
        SetValue("SOFTWARE\\Seen", "V", REG_BINARY, "old", 3);
        SetValue("SOFTWARE\\Seen", "W", REG_BINARY, "w", 1);
        MakeKey("SOFTWARE\\Seen\\Gone");
        // Held open through the deletion, to see whether the handle notices that its key is gone.
        HKEY gone = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seen\\Gone", KEY_READ);
        ASSERT_NE(nullptr, gone);
        DWORD type, size = 0;
        std::vector<BYTE> data;
        // The second time round the answers may come from memory. That includes the "not found"
        // for X, so missing values can be remembered as well.
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Seen", "V", &type, &data));
            EXPECT_EQ("old", std::string(data.begin(), data.end()));
            ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Seen", "W", &type, &data));
            ASSERT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(gone, "X", nullptr, nullptr, nullptr, &size));
        }

        if (writer == kSameThread) {
            ASSERT_EQ(0, ChangeEverything(store_));
        } else if (writer == kOtherThread) {
            int result = -1;
            // Joined at once: the write has ended before the reads below begin, so there is no
            // race about what they should see.
            std::thread([&result, this] { result = ChangeEverything(store_); }).join();
            ASSERT_EQ(0, result);
        } else {
            // Here nothing in this process takes part in the write, so the change can be noticed
            // from the store alone.
            pid_t child = RunChild(ChangeEverything, store_);
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Seen", "V", &type, &data)) << writer;
        EXPECT_EQ("new", std::string(data.begin(), data.end())) << writer;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetValue("SOFTWARE\\Seen", "W", &type, &data)) << writer;
        EXPECT_EQ(nullptr, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seen\\Gone", KEY_READ)) << writer;
        // The same query gave "not found" while the key existed. Repeating that remembered answer
        // now would be wrong.
        EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(gone, "X", nullptr, nullptr, nullptr, &size)) << writer;
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(gone));
    }
    EXPECT_EQ(0u, QMWin32OpenKeys());
}

TEST_F(Registry, ProcessesWritingTogetherLeaveWholeValues)
{
    // The same 100 letters that writer A stores, so a read that comes before either writer's first
    // write also counts as whole.
    SetValue("SOFTWARE\\Shared", "Value", REG_BINARY, std::string(100, 'A').data(), 100);
    pid_t a = RunChild(WriterA, store_);
    pid_t b = RunChild(WriterB, store_);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    // Read while they write: every read is one writer's whole value.
    int reads = 0, torn = 0, failed = 0;
    pid_t running[2] = {a, b};
    // Checks for an ended writer without waiting, so that reading goes on. Setting the pid to 0
    // marks the writer as collected and keeps it from being waited for twice.
    auto reap = [](pid_t &pid) {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << status;
            pid = 0;
        }
    };
    // Both pids are positive at the start, so the body runs at least once. When the last writer is
    // collected, one more read follows before the loop ends.
    while (running[0] > 0 || running[1] > 0) {
        reap(running[0]);
        reap(running[1]);
        // One call with room enough: a size query and a read in two calls
        // could straddle a write.
        LONG code = ERROR_SUCCESS;
        std::vector<BYTE> data(256);
        HKEY key = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_READ, &code);
        if (key) {
            DWORD size = static_cast<DWORD>(data.size());
            code = RegQueryValueExA(key, "Value", nullptr, nullptr, data.data(), &size);
            // Cuts the 256 bytes down to the value, since the letter checks below look at the
            // whole vector.
            data.resize(size);
            RegCloseKey(key);
        }
        if (code != ERROR_SUCCESS) {
            ADD_FAILURE() << "read failed with " << code;
            ++failed;
            continue;
        }
        ++reads;
        auto all = [&data](BYTE letter) {
            return std::all_of(data.begin(), data.end(), [letter](BYTE c) { return c == letter; });
        };
        // Letter and length have to belong together: 37 letters A would be writer B's length with
        // writer A's data, and count as torn.
        bool whole_a = data.size() == 100 && all('A');
        bool whole_b = data.size() == 37 && all('B');
        if (!whole_a && !whole_b) ++torn;
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(0, torn);
    EXPECT_EQ(0, failed);
}

// A store as the earlier version made it: a rollback journal, the same
// tables, one value below SOFTWARE\Old.
void MakeRollbackStore(const std::string &path)
{
    sqlite3 *db = nullptr;
    // Goes to SQLite directly, since a store written through the registry calls would get the
    // newer journal mode. An ASSERT that fails here ends this helper and not the test that called
    // it.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    const char *sql =
        "PRAGMA journal_mode=DELETE;"
        "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER REFERENCES keys(id),"
        " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
        "CREATE TABLE key_values(key INTEGER NOT NULL REFERENCES keys(id), name TEXT NOT NULL COLLATE NOCASE,"
        " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name));"
        "INSERT INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE'), (2, 1, 'SOFTWARE'), (3, 2, 'Old');"
        "INSERT INTO key_values VALUES(3, 'V', 3, x'6f6c64');";
    // The message belongs to the connection, so it has to be read before the close below.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The file's journal mode as its header says: 1 rollback journal, 2 log.
int JournalModeOf(const std::string &path)
{
    std::vector<uint8_t> bytes = FileBytes(path);
    // Bytes 18 and 19 of the header are SQLite's write and read format versions. The result is -1
    // when the file is too short to hold them or when they differ.
    return bytes.size() > 19 && bytes[18] == bytes[19] ? bytes[18] : -1;
}

// Takes all bytes, NULs included, so a string of the wrong length does not pass as equal.
std::string Text(const std::vector<BYTE> &data) { return std::string(data.begin(), data.end()); }

TEST_F(Registry, StoreOfTheEarlierLayoutKeepsItsDataAndTakesTheLogAtItsFirstWrite)
{
    std::string old = folder_.File("old.sqlite");
    MakeRollbackStore(old);
    ASSERT_EQ(1, JournalModeOf(old));
    ASSERT_EQ(0, QMWin32SetRegistryPath(old.c_str()));
    DWORD type;
    std::vector<BYTE> data;
    // Read as it is, twice (the second from memory), without changing it.
    for (int twice = 0; twice < 2; ++twice) {
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Old", "V", &type, &data));
        EXPECT_EQ("old", Text(data));
        EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    }
    // Reading alone must leave the file in its old mode, so a program that just looks things up
    // does not convert it.
    EXPECT_EQ(1, JournalModeOf(old));

    SetValue("SOFTWARE\\New", "V", REG_BINARY, "new", 3);
    // The first write has switched the file to the log. The loop below shows that the old value
    // came through this beside the new one.
    EXPECT_EQ(2, JournalModeOf(old));
    for (int reopened = 0; reopened < 2; ++reopened) {
        if (reopened) {
            ASSERT_EQ(0, QMWin32SetRegistryPath(old.c_str()));
        }
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Old", "V", &type, &data));
        EXPECT_EQ("old", Text(data));
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\New", "V", &type, &data));
        EXPECT_EQ("new", Text(data));
    }
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds Since(Clock::time_point start)
{
    // The steady clock does not jump when the system time is set, so the limits below measure real
    // waiting. The cast drops fractions of a millisecond.
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The lookups' deadline on a store held by another process, and what a
// timed call may take beyond what it should on a loaded machine.
constexpr milliseconds kReadDeadline(100);
// Reads get 100 + 150 = 250 ms, half the lock wait of 500 ms. A read that waited for the lock
// would therefore fail, even with the margin added.
constexpr milliseconds kMargin(150);
constexpr milliseconds kLockWait(500); // the stand-in's documented wait

// Another process holds a write transaction with a change not committed:
// reads answer at once with what was committed, writes fail with
// ERROR_LOCK_VIOLATION after the documented wait (all of a process's
// writers at about the same time), and afterwards all works again.
TEST_F(Registry, StoreHeldByAnotherProcessesWriteStillReadsAndRefusesWritesInTime)
{
    // With the log both kinds of transaction let readers go on, so the same results are expected
    // for each. The last test shows how a rollback journal differs.
    for (const char *begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        SCOPED_TRACE(begin);
        SetValue("SOFTWARE\\Held", "V", REG_BINARY, "committed", 9);
        DWORD type;
        std::vector<BYTE> data;
        // Read once before the lock is taken, so that round 0 below can be answered from memory.
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Held", "V", &type, &data));
        // Opened before the lock, so the refusals below come from the write itself and not from
        // opening the key.
        HKEY key = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held", KEY_ALL_ACCESS);
        ASSERT_NE(nullptr, key);

        LockHolder holder(store_, begin);
        ASSERT_TRUE(holder.Held());
        // Remembered reads, reads made afresh (another name, another
        // thread's own connection): the committed value, at once.
        for (int round = 0; round < 3; ++round) {
            const Clock::time_point start = Clock::now();
            LONG code = ERROR_SUCCESS;
            // Round 0 repeats the earlier read, round 1 spells the key differently, and round 2
            // reads on another thread. The join makes that thread's time part of the measurement.
            if (round == 2) {
                std::thread([&] { code = GetValue("SOFTWARE\\Held", "V", &type, &data); }).join();
            } else {
                code = GetValue(round == 0 ? "SOFTWARE\\Held" : "software\\HELD", "V", &type, &data);
            }
            EXPECT_LT(Since(start), kReadDeadline + kMargin) << round;
            ASSERT_EQ(ERROR_SUCCESS, code) << round;
            EXPECT_EQ("committed", Text(data)) << round;
        }

        Clock::time_point start = Clock::now();
        EXPECT_EQ(ERROR_LOCK_VIOLATION, RegSetValueExA(key, "V", 0, REG_BINARY, kEight, 8));
        milliseconds took = Since(start);
        // Failing at once would be wrong too: the writer has to wait for at least 450 ms. The
        // upper limit below is 500 + 600 = 1100 ms.
        EXPECT_GE(took, kLockWait - milliseconds(50));
        EXPECT_LT(took, kLockWait + kMargin * 4);
        LONG code;
        EXPECT_EQ(nullptr, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fresh", KEY_ALL_ACCESS, nullptr, &code));
        EXPECT_EQ(ERROR_LOCK_VIOLATION, code);

        // Four writers at once: all refused within about twice the wait,
        // not one wait after another.
        std::vector<LONG> codes(4, -1);
        std::vector<std::thread> writers;
        start = Clock::now();
        for (LONG &result : codes)
            writers.emplace_back([&result, key] { result = RegSetValueExA(key, "W", 0, REG_BINARY, kEight, 1); });
        for (std::thread &writer : writers) writer.join();
        took = Since(start);
        for (LONG result : codes) EXPECT_EQ(ERROR_LOCK_VIOLATION, result);
        // The limit is 2 * 500 + 4 * 150 = 1600 ms. Four waits one after another would take 2000
        // ms and fail.
        EXPECT_LT(took, 2 * kLockWait + kMargin * 4);

        ASSERT_TRUE(holder.Release());
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_BINARY, kEight, 8));
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Held", "V", &type, &data));
        EXPECT_EQ(std::vector<BYTE>(kEight, kEight + 8), data);
        // None of the refused writes may have been kept and carried out once the lock was gone.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetValue("SOFTWARE\\Held", "W", &type, &data));
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    }
}

// A store of the earlier layout (rollback journal) that another process
// holds exclusively cannot be read at all: reads fail with
// ERROR_LOCK_VIOLATION after the documented wait, and so do writes.
TEST_F(Registry, StoreOfTheEarlierLayoutHeldExclusivelyRefusesReadsInTime)
{
    std::string old = folder_.File("old.sqlite");
    MakeRollbackStore(old);
    // Set before the lock is taken, so what is measured below is the read and not the opening of
    // the store.
    ASSERT_EQ(0, QMWin32SetRegistryPath(old.c_str()));
    {
        LockHolder holder(old, "BEGIN EXCLUSIVE");
        ASSERT_TRUE(holder.Held());
        DWORD type;
        std::vector<BYTE> data;
        Clock::time_point start = Clock::now();
        // With a rollback journal an exclusive lock shuts out readers as well. Nothing was read
        // before, so there is no remembered answer either.
        EXPECT_EQ(ERROR_LOCK_VIOLATION, GetValue("SOFTWARE\\Old", "V", &type, &data));
        milliseconds took = Since(start);
        EXPECT_GE(took, kLockWait - milliseconds(50));
        EXPECT_LT(took, kLockWait + kMargin * 4);
        start = Clock::now();
        EXPECT_EQ(ERROR_LOCK_VIOLATION, RegSetValueExA(HKEY_LOCAL_MACHINE, "V", 0, REG_BINARY, kEight, 1));
        // Limited from above alone: 1100 ms leaves room for one wait, but not for several in a
        // row.
        EXPECT_LT(Since(start), kLockWait + kMargin * 4);
        ASSERT_TRUE(holder.Release());
    }
    DWORD type;
    std::vector<BYTE> data;
    // The holder is gone with its block, and the first read after that must succeed without the
    // path being set again.
    ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Old", "V", &type, &data));
    EXPECT_EQ("old", Text(data));
    // The refused write must not have started the change to the log, so the file is still in its
    // old mode.
    EXPECT_EQ(1, JournalModeOf(old));
}

} // namespace
