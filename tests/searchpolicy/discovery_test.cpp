// QMCacheSearchPolicy: the climb to the nearest container that leads to a
// search policy, the search order and ceiling worked out from it, and what
// the call writes into the registry, traces and holds open.
#include "searchpolicy_support.h"

namespace {

// Runs QMCacheSearchPolicy against directories described in JSON and checks what it leaves in the
// registry, in the traces and in the count of open contexts. The builder functions below produce
// the directory text, which a test hands to LoadDirectory before the call; faults listed in the
// same text make chosen directory operations fail. Cache then makes the call and ExpectCached
// compares the raw registry values of one scope. Table-driven suites vary the order, the ceiling,
// the climb, the failures and the arguments, and single tests cover trace order, context lifetime
// and a store that refuses writes.
const QMWCHAR kTree[] = QM_TEXT("CORP");
// Three containers lie above this name, OU=Sales.OU=East.O=Corp, OU=East.O=Corp and O=Corp, and
// the expected counts of "Checking" lines and the ceilings below depend on that depth.
const QMWCHAR kObject[] = QM_TEXT("CN=WS1.OU=Sales.OU=East.O=Corp");

// A policy object's attributes as JSON members ("" for none).
std::string PolicyObject(const std::string &name, const std::string &attributes)
{
    // Both arguments are pasted in without escaping, so a quote or a backslash in them must
    // already be valid JSON. With the name "CN=A" and no attributes the result is
    // {"name":"CN=A","attributes":{}}.
    return R"({"name":")" + name + R"(","attributes":{)" + attributes + "}}";
}

// A container that leads through its package of class "Container Package"
// to the search policy `policy`.
std::string ContainerWithPolicy(const std::string &container, const std::string &package,
                                const std::string &policy)
{
    // Yields two objects joined by a comma, the container and its package, with no comma at the
    // end. The search policy itself is only referred to, so the caller has to append it, as a
    // PolicyObject for instance, or the reference leads to nothing.
    return R"({"name":")" + container + R"(","attributes":{"DM:Policy":[{"flags":1,"target":")" +
           package + R"(","class":"Container Package"}]}},)" + R"({"name":")" + package +
           R"(","attributes":{"DM:Policy":[{"flags":1,"target":")" + policy +
           R"(","class":"Search Policy"}]}})";
}

// The worked example's tree: the object CN=WS1.OU=Sales.OU=East.O=Corp,
// whose search policy CN=Search.OU=East.O=Corp is found through
// OU=East.O=Corp, a partition. `policy` holds the search policy's
// attributes; `sales` replaces the plain OU=Sales.OU=East.O=Corp.
std::string WorkedExample(const std::string &policy, const std::string &sales = "",
                          const std::string &faults = "")
{
    // A `sales` argument takes the place of a single list element but may hold several objects, as
    // long as commas join them and none stands at either end. The conditional is in parentheses
    // because + binds more tightly than ?: and would otherwise swallow the text before it.
    std::string objects =
        R"({"name":"O=Corp","attributes":{}},)"
        R"({"name":"OU=East.O=Corp","partition":true,"attributes":{"DM:Policy":[)"
        R"({"flags":1,"target":"CN=Containers.OU=East.O=Corp","class":"Container Package"}]}},)"
        R"({"name":"CN=Containers.OU=East.O=Corp","attributes":{"DM:Policy":[)"
        R"({"flags":1,"target":"CN=Search.OU=East.O=Corp","class":"Search Policy"}]}},)" +
        PolicyObject("CN=Search.OU=East.O=Corp", policy) + "," +
        (sales.empty() ? R"({"name":"OU=Sales.OU=East.O=Corp","attributes":{}})" : sales) +
        R"(,{"name":"CN=WS1.OU=Sales.OU=East.O=Corp","attributes":{}})";
    // `faults` goes into an array as it is, so several faults are passed as one string with commas
    // between them, and "" gives an empty array.
    return R"({"tree":"CORP","objects":[)" + objects + R"(],"faults":[)" + faults + "]}";
}

// What the scope's entry holds: the order's 4 bytes and the ceiling's text.
void ExpectCached(const ScopeEntry &entry, uint32_t order, const std::string &ceiling)
{
    // The values are read raw instead of through QMReadSearchPolicy, so an error shared by the
    // writing and the reading side cannot cancel out. The ASSERT lines leave only this helper: the
    // calling test carries on after a failure here.
    RawValue stored_order = ReadRaw(entry.key_path, entry.order_value);
    ASSERT_EQ(0, stored_order.code);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), stored_order.type);
    EXPECT_EQ(OrderBytes(order), stored_order.bytes) << "order 0x" << std::hex << order;
    RawValue stored_ceiling = ReadRaw(entry.key_path, entry.ceiling_value);
    ASSERT_EQ(0, stored_ceiling.code);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), stored_ceiling.type);
    EXPECT_EQ(CeilingBytes(ceiling), stored_ceiling.bytes)
        << "ceiling " << std::string(stored_ceiling.bytes.begin(), stored_ceiling.bytes.end());
}

// Adds the check for anything left open to each call, whether the call succeeded or failed. It
// therefore cannot be used while the test itself holds a context; CallersOwnContextStaysOpen calls
// the export directly for that reason.
int32_t Cache(uint32_t scope, const QMWCHAR *object = kObject, const QMWCHAR *tree = kTree)
{
    int32_t result = QMCacheSearchPolicy(tree, scope, object);
    ExpectNothingOpen();
    return result;
}

// ------------------------------------------------------- search orders

struct OrderCase {
    // Becomes part of the test's name through TestNameOf. GoogleTest accepts only letters, digits
    // and underscores there and no duplicates, so two cases of one suite need texts that still
    // differ after the conversion.
    const char *what;
    std::string policy;
    // One byte for each step, the first step in the lowest byte: digit 0 is stored as 01, 1 as 02
    // and 2 as 04. "210" thus gives 04, 02, 01 from the low end, which is 0x00010204.
    uint32_t order;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const OrderCase &c, std::ostream *out) { *out << c.what; }


// WithParamInterface adds GetParam to the ordinary fixture, so the cases run with the same set-up
// as the plain TEST_F tests on SearchPolicyTest.
class SearchOrders : public SearchPolicyTest, public ::testing::WithParamInterface<OrderCase> {};

// No case here sets a search type or levels, so the ceiling is "[Root]" throughout and only the
// order varies.
TEST_P(SearchOrders, DigitsOfTheSearchPolicyBecomeTheCachedOrder)
{
    LoadDirectory(WorkedExample(GetParam().policy));
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, GetParam().order, "[Root]");
}

// Digits are taken from the front until a unit that is not 0, 1 or 2, or until the four bytes are
// full. "221100221100" uses 2, 2, 1, 1 and gives 0x02020404; "012x2" stops at the x with
// 0x00040201. Where the first unit is already no such digit, as in "x12" or "3012", the default
// order 0x00040201 is kept and not zero. A repeated digit stays: "0120" gives 0x01040201.
INSTANTIATE_TEST_SUITE_P(
    WorkedExample, SearchOrders,
    ::testing::Values(
        OrderCase{"absent", "", 0x00040201u},
        OrderCase{"empty", R"("DM:Search Order":"")", 0x00040201u},
        OrderCase{"without values", R"("DM:Search Order":{"syntax":2,"values":[]})", 0x00040201u},
        OrderCase{"beginning with another unit", R"("DM:Search Order":"x12")", 0x00040201u},
        OrderCase{"beginning with 3", R"("DM:Search Order":"3012")", 0x00040201u},
        OrderCase{"210", R"("DM:Search Order":"210")", 0x00010204u},
        OrderCase{"1", R"("DM:Search Order":"1")", 0x00000002u},
        OrderCase{"0120", R"("DM:Search Order":"0120")", 0x01040201u},
        OrderCase{"012x2", R"("DM:Search Order":"012x2")", 0x00040201u},
        OrderCase{"twelve digits", R"("DM:Search Order":"221100221100")", 0x02020404u},
        OrderCase{"first value only", R"("DM:Search Order":["2","1"])", 0x00000004u}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return TestNameOf(info.param.what); });

// ------------------------------------------------------------ ceilings

struct CeilingCase {
    const char *what;
    std::string policy;
    std::string faults;
    // "[Root]" and the empty string are different results: the first is the starting value, the
    // second is what remains when the climb goes above it and stands for no limit.
    std::string ceiling;
};
void PrintTo(const CeilingCase &c, std::ostream *out) { *out << c.what; }


// Shares the fixture with the order cases; here the order stays at its default because no case
// sets "DM:Search Order".
class Ceilings : public SearchPolicyTest, public ::testing::WithParamInterface<CeilingCase> {};

// The search type picks a starting name, then the levels move it. Type 1 starts at the object's
// parent, type 2 at the bounding container, type 3 at the name in "DM:Search DN", and an absent
// type, 0 or 7 at "[Root]".
TEST_P(Ceilings, SearchTypeAndLevelsChooseTheCachedCeiling)
{
    LoadDirectory(WorkedExample(GetParam().policy, "", GetParam().faults));
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, 0x00040201u, GetParam().ceiling);
}

// Names no object, so it applies to the operation wherever it is called. Type 2 then falls back to
// the object's parent, as the two "bounding fails" cases expect.
const char kBoundingFails[] = R"({"operation":"FindBoundingContainer","code":-601})";

// Positive levels climb from the starting name and stop at the topmost component: type 1 starts at
// OU=Sales.OU=East.O=Corp, 1 gives OU=East.O=Corp, 2 gives O=Corp, and 3 or 50 still give O=Corp.
// From "[Root]" one level up gives "". Negative levels count down from the top of the object's
// name for types 0, 2 and 7: -1 is O=Corp, -2 is OU=East.O=Corp, and -3 or anything lower stays at
// the parent, never the object itself. For types 1 and 3 negative levels give "".
INSTANTIATE_TEST_SUITE_P(
    WorkedExample, Ceilings,
    ::testing::Values(
        CeilingCase{"type absent levels 0", R"("DM:Search Levels":0)", "", "[Root]"},
        CeilingCase{"type and levels absent", "", "", "[Root]"},
        CeilingCase{"type 1 levels 0", R"("DM:Search Type":1,"DM:Search Levels":0)", "",
                    "OU=Sales.OU=East.O=Corp"},
        CeilingCase{"type 1 levels 1", R"("DM:Search Type":1,"DM:Search Levels":1)", "",
                    "OU=East.O=Corp"},
        CeilingCase{"type 1 levels 2", R"("DM:Search Type":1,"DM:Search Levels":2)", "",
                    "O=Corp"},
        CeilingCase{"type 1 levels 3", R"("DM:Search Type":1,"DM:Search Levels":3)", "",
                    "O=Corp"},
        CeilingCase{"type 1 levels 50", R"("DM:Search Type":1,"DM:Search Levels":50)", "",
                    "O=Corp"},
        CeilingCase{"type 1 levels -1", R"("DM:Search Type":1,"DM:Search Levels":-1)", "", ""},
        CeilingCase{"type 1 levels -5", R"("DM:Search Type":1,"DM:Search Levels":-5)", "", ""},
        CeilingCase{"type 3 levels 1",
                    R"("DM:Search Type":3,"DM:Search DN":"OU=East.O=Corp","DM:Search Levels":1)",
                    "", "O=Corp"},
        CeilingCase{"type 3 levels 0",
                    R"("DM:Search Type":3,"DM:Search DN":"OU=East.O=Corp")", "",
                    "OU=East.O=Corp"},
        CeilingCase{"type 3 levels -1",
                    R"("DM:Search Type":3,"DM:Search DN":"OU=East.O=Corp","DM:Search Levels":-1)",
                    "", ""},
        CeilingCase{"type 3 empty name", R"("DM:Search Type":3,"DM:Search DN":"")", "",
                    "[Root]"},
        CeilingCase{"type 3 name absent", R"("DM:Search Type":3,"DM:Search Levels":0)", "",
                    "[Root]"},
        CeilingCase{"type 3 name too long",
                    R"("DM:Search Type":3,"DM:Search DN":")" + std::string(300, 'n') + "\"", "",
                    "[Root]"},
        CeilingCase{"type 0 levels 1", R"("DM:Search Type":0,"DM:Search Levels":1)", "", ""},
        CeilingCase{"type absent levels 1", R"("DM:Search Levels":1)", "", ""},
        CeilingCase{"type 0 levels -1", R"("DM:Search Type":0,"DM:Search Levels":-1)", "",
                    "O=Corp"},
        CeilingCase{"type absent levels -1", R"("DM:Search Levels":-1)", "", "O=Corp"},
        CeilingCase{"type 0 levels -2", R"("DM:Search Type":0,"DM:Search Levels":-2)", "",
                    "OU=East.O=Corp"},
        CeilingCase{"type absent levels -2", R"("DM:Search Levels":-2)", "", "OU=East.O=Corp"},
        CeilingCase{"type 0 levels -3", R"("DM:Search Type":0,"DM:Search Levels":-3)", "",
                    "OU=Sales.OU=East.O=Corp"},
        CeilingCase{"type absent levels -4", R"("DM:Search Levels":-4)", "",
                    "OU=Sales.OU=East.O=Corp"},
        CeilingCase{"type 0 levels -100", R"("DM:Search Type":0,"DM:Search Levels":-100)", "",
                    "OU=Sales.OU=East.O=Corp"},
        CeilingCase{"type 7 levels -1", R"("DM:Search Type":7,"DM:Search Levels":-1)", "",
                    "O=Corp"},
        CeilingCase{"type 2 levels 0", R"("DM:Search Type":2)", "", "OU=East.O=Corp"},
        CeilingCase{"type 2 levels -1", R"("DM:Search Type":2,"DM:Search Levels":-1)", "",
                    "O=Corp"},
        CeilingCase{"type 2 levels 1", R"("DM:Search Type":2,"DM:Search Levels":1)", "",
                    "O=Corp"},
        CeilingCase{"type 2 bounding fails", R"("DM:Search Type":2,"DM:Search Levels":0)",
                    kBoundingFails, "OU=Sales.OU=East.O=Corp"},
        CeilingCase{"type 2 bounding fails levels -2",
                    R"("DM:Search Type":2,"DM:Search Levels":-2)", kBoundingFails,
                    "OU=East.O=Corp"}),
    [](const ::testing::TestParamInfo<CeilingCase> &info) { return TestNameOf(info.param.what); });

// The bounding container is written in the directory's own spelling.
TEST_F(SearchPolicyTest, BoundingContainerComesInTheDirectorysSpelling)
{
    // Type 2 without levels, so the bounding container is stored just as the directory returns it.
    std::string directory = WorkedExample(R"("DM:Search Type":2)");
    // The "partition" member is part of the pattern so that it matches the container object and
    // none of the references to it. The text has to agree with WorkedExample character for
    // character: if it is not found, replace throws std::out_of_range.
    const std::string stored = R"("name":"OU=East.O=Corp","partition")";
    directory.replace(directory.find(stored), stored.size(),
                      R"("name":"ou=EAST.o=CORP","partition")");
    // Only the object's own name changes; the climb still asks for OU=East.O=Corp as it is spelled
    // in kObject, so the test also relies on the names matching without regard to case.
    LoadDirectory(directory);
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, 0x00040201u, "ou=EAST.o=CORP");
}

// ------------------------------------------------------------ the walk

struct WalkCase {
    const char *what;
    // Empty keeps the plain OU=Sales object of WorkedExample, which refers to nothing.
    std::string sales; // the object OU=Sales.OU=East.O=Corp and what it refers to
    std::string faults;
    uint32_t order;
};
void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.what; }


// The ceiling is "[Root]" in each case, since none of the policies sets a type or levels; the
// order alone tells which search policy was used.
class Walk : public SearchPolicyTest, public ::testing::WithParamInterface<WalkCase> {};

// The search policy of OU=East.O=Corp has the order "210", the one near
// Sales (where there is one) "0".
TEST_P(Walk, NearestContainerThatLeadsToASearchPolicyDecides)
{
    // Three outcomes can be told apart by the order: 0x00010204 is the policy of OU=East,
    // 0x00000001 the one near Sales, and 0x00040201 the default, meaning that no order was read.
    const WalkCase &c = GetParam();
    std::string directory =
        WorkedExample(R"("DM:Search Order":"210")", c.sales, c.faults);
    LoadDirectory(directory);
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, c.order, "[Root]");
}

// The package that SalesPackage creates under this name. It differs from
// CN=Containers.OU=East.O=Corp, so both containers can have a package in one directory.
const char kSalesPackage[] = "CN=Containers.OU=Sales.OU=East.O=Corp";

// Takes one reference as a JSON object and returns the OU=Sales object alone. A target that is not
// added elsewhere does not exist in the directory, which is what the case with CN=Gone.O=Corp
// uses.
std::string SalesReferringTo(const std::string &reference)
{
    return R"({"name":"OU=Sales.OU=East.O=Corp","attributes":{"DM:Policy":[)" + reference +
           "]}}";
}

// Returns two objects joined by a comma, OU=Sales and its package, in the form that the `sales`
// argument of WorkedExample expects. `policy_attribute` is a whole JSON member, so a case can give
// the package an unusual "DM:Policy" or none at all.
std::string SalesPackage(const std::string &policy_attribute)
{
    return SalesReferringTo(R"({"flags":1,"target":")" + std::string(kSalesPackage) +
                            R"(","class":"Container Package"})") +
           R"(,{"name":")" + kSalesPackage + R"(","attributes":{)" + policy_attribute + "}}";
}

// A container is passed over when its package is missing, holds no usable reference to a search
// policy, or when the container itself cannot be read; the climb then reaches OU=East and finds
// "210". A reference counts only with flag bit 0 set: the near policy with flags 0 is ignored
// although it exists. The last case differs: the policy is referred to but its own read fails, so
// the defaults are written.
INSTANTIATE_TEST_SUITE_P(
    Containers, Walk,
    ::testing::Values(
        WalkCase{"search policy found above", "", "", 0x00010204u},
        WalkCase{"nearer search policy wins",
                 SalesPackage(R"("DM:Policy":[{"flags":1,"target":"CN=Near.OU=Sales.OU=East.O=Corp","class":"Search Policy"}])") +
                     "," + PolicyObject("CN=Near.OU=Sales.OU=East.O=Corp", R"("DM:Search Order":"0")"),
                 "", 0x00000001u},
        WalkCase{"package without a search policy",
                 SalesPackage(R"("DM:Policy":[{"flags":1,"target":"CN=Other.O=Corp","class":"Other Policy"}])"),
                 "", 0x00010204u},
        // A package whose reply holds no reference at all is no search
        // policy: the climb goes on up.
        WalkCase{"package holding no reference",
                 SalesPackage(R"("DM:Policy":{"syntax":15,"values":[]})"), "", 0x00010204u},
        WalkCase{"package without DM Policy", SalesPackage(R"("Description":"empty")"), "",
                 0x00010204u},
        WalkCase{"package that does not exist",
                 SalesReferringTo(R"({"flags":1,"target":"CN=Gone.O=Corp","class":"Container Package"})"),
                 "", 0x00010204u},
        WalkCase{"reference to a search policy without flag bit 0",
                 SalesPackage(R"("DM:Policy":[{"flags":0,"target":"CN=Near.OU=Sales.OU=East.O=Corp","class":"Search Policy"}])") +
                     "," + PolicyObject("CN=Near.OU=Sales.OU=East.O=Corp", R"("DM:Search Order":"0")"),
                 "", 0x00010204u},
        WalkCase{"container that cannot be read", "",
                 R"({"operation":"ReadEntry","object":"OU=Sales.OU=East.O=Corp","code":-632})",
                 0x00010204u},
        WalkCase{"search policy that cannot be read", "",
                 R"({"operation":"ReadEntry","object":"CN=Search.OU=East.O=Corp","code":-601})",
                 0x00040201u}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return TestNameOf(info.param.what); });

// A search policy at the top of the tree is reached; the object itself is
// never searched, however much it refers to.
TEST_F(SearchPolicyTest, ClimbReachesTheTopButNeverSearchesTheObject)
{
    // The object gets a complete chain to a policy with order "0", so a search that began at the
    // object would cache 0x00000001. OU=Sales and OU=East are not in the directory at all, so the
    // climb also has to get past two containers that do not exist.
    std::string objects = ContainerWithPolicy("O=Corp", "CN=Top.O=Corp", "CN=TopPolicy.O=Corp") +
                          "," + PolicyObject("CN=TopPolicy.O=Corp", R"("DM:Search Order":"21")") +
                          "," +
                          ContainerWithPolicy("CN=WS1.OU=Sales.OU=East.O=Corp",
                                              "CN=Own.O=Corp", "CN=OwnPolicy.O=Corp") +
                          "," + PolicyObject("CN=OwnPolicy.O=Corp", R"("DM:Search Order":"0")");
    LoadDirectory(R"({"tree":"CORP","objects":[)" + objects + "]}");
    TraceCollector traces;
    EXPECT_EQ(0, Cache(1));
    // "21" is stored as 04 in the lowest byte and 02 in the next, hence 0x00000204.
    ExpectCached(kUserEntry, 0x00000204u, "[Root]");
    // Scope 1 was asked for, so the key of the other scope must not even be created.
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
    EXPECT_EQ((std::vector<std::string>{"Checking OU=Sales.OU=East.O=Corp for a container package\n",
                                        "Checking OU=East.O=Corp for a container package\n",
                                        "Checking O=Corp for a container package\n"}),
              traces.LinesStartingWith({"Checking "}));
}

// No container to search: the defaults are written.
TEST_F(SearchPolicyTest, NameWithoutContainerWritesTheDefaults)
{
    // The directory holds a policy with order "1", which would give 0x00000002; if any of the
    // three names led to a search, the order would show it.
    LoadDirectory(WorkedExample(R"("DM:Search Order":"1")"));
    // Three ways of having no container: a single component, a name whose text after the dot is
    // empty, and a text without any dot.
    for (const QMWCHAR *object : {QM_TEXT("O=Corp"), QM_TEXT("CN=WS1."), QM_TEXT("X")}) {
        SCOPED_TRACE(Narrow(object));
        TraceCollector traces;
        // Puts a foreign entry back before each name. Without it the second and third rounds would
        // find the defaults of the round before and pass even if the call wrote nothing.
        QMWriteSearchPolicy(2, 0x00000001u, QM_TEXT("O=Stale"));
        EXPECT_EQ(0, Cache(2, object));
        ExpectCached(kWorkstationEntry, 0x00040201u, "[Root]");
        EXPECT_TRUE(traces.LinesStartingWith({"Checking "}).empty());
        EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    }
}

TEST_F(SearchPolicyTest, NoSearchPolicyAnywhereWritesTheDefaults)
{
    // The container that exists has no "DM:Policy" and the other two are missing, so the climb
    // goes past the top without a result.
    LoadDirectory(R"({"tree":"CORP","objects":[{"name":"OU=East.O=Corp","attributes":{}}]})");
    // The stale order 2 and ceiling "O=Stale" differ from the defaults, so the check proves that
    // both values were replaced.
    WriteRawOrder(kUserEntry, Bytes({2, 0, 0, 0}));
    WriteRawCeiling(kUserEntry, "O=Stale");
    EXPECT_EQ(0, Cache(1));
    ExpectCached(kUserEntry, 0x00040201u, "[Root]");
}

// The ceiling comes from the object's name, not from where the search
// policy was found, and both scopes discover alike.
TEST_F(SearchPolicyTest, BothScopesDiscoverAlike)
{
    // The policy is found at OU=East.O=Corp, but type 1 gives OU=Sales.OU=East.O=Corp, the parent
    // in the object's name.
    LoadDirectory(WorkedExample(R"("DM:Search Order":"0120","DM:Search Type":1)"));
    EXPECT_EQ(0, Cache(1));
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kUserEntry, 0x01040201u, "OU=Sales.OU=East.O=Corp");
    ExpectCached(kWorkstationEntry, 0x01040201u, "OU=Sales.OU=East.O=Corp");
}

// An attribute of the search policy that cannot be read leaves what the
// step before it left: the default order, "[Root]", the ceiling unchanged.
struct FailedReadCase {
    const char *what;
    // The attribute whose values the fault refuses; the other two stay readable.
    const char *attribute;
    uint32_t order;
    std::string ceiling;
};
void PrintTo(const FailedReadCase &c, std::ostream *out) { *out << c.what; }


class FailedAttributeReads : public SearchPolicyTest,
                             public ::testing::WithParamInterface<FailedReadCase> {};

// The three attributes are read independently, so one failure must not stop the reading of the
// others. The fault strikes at the value and not at the entry: the search policy itself is found
// and read.
TEST_P(FailedAttributeReads, LeaveThePreviousValue)
{
    const FailedReadCase &c = GetParam();
    LoadDirectory(WorkedExample(
        R"("DM:Search Order":"21","DM:Search Type":1,"DM:Search Levels":1)", "",
        std::string(R"({"operation":"NextReplyValue","object":"CN=Search.OU=East.O=Corp","attribute":")") +
            c.attribute + R"(","code":-700})"));
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, c.order, c.ceiling);
}

// Without a fault the result would be 0x00000204 and OU=East.O=Corp. Losing the order changes only
// the order. Losing the type makes the one level climb from "[Root]", which gives "". Losing the
// levels leaves type 1 at the object's parent.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedAttributeReads,
    ::testing::Values(FailedReadCase{"order", "DM:Search Order", 0x00040201u, "OU=East.O=Corp"},
                      // "[Root]", then one level up: no limit.
                      FailedReadCase{"type", "DM:Search Type", 0x00000204u, ""},
                      FailedReadCase{"levels", "DM:Search Levels", 0x00000204u,
                                     "OU=Sales.OU=East.O=Corp"}),
    [](const ::testing::TestParamInfo<FailedReadCase> &info) { return TestNameOf(info.param.what); });

// A directory that answered the read of at least one container was
// consulted: whatever else it reported, the result is the registry's and
// the entry is written (the defaults where nothing was found).
struct AnsweredCase {
    const char *what;
    std::string directory;
    uint32_t order;
};
void PrintTo(const AnsweredCase &c, std::ostream *out) { *out << c.what; }

// The counterpart of UnansweredDiscovery: a single answered container read is enough to bring a
// case into this suite.
class AnsweredDiscovery : public SearchPolicyTest,
                          public ::testing::WithParamInterface<AnsweredCase> {};

// An entry is stored first, so each case also shows that the old one is overwritten, even where
// the discovery has nothing better than the defaults to write.
TEST_P(AnsweredDiscovery, WritesWhatItFound)
{
    LoadDirectory(GetParam().directory);
    WriteRawOrder(kWorkstationEntry, Bytes({2, 0, 0, 0}));
    WriteRawCeiling(kWorkstationEntry, "O=Stale");
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, GetParam().order, "[Root]");
}

// Limits the fault to one object, so several can be joined with commas to choose which containers
// fail. A ReadEntry fault without an "object" member strikes every read.
std::string DownAt(const std::string &container)
{
    return R"({"operation":"ReadEntry","object":")" + container + R"(","code":-625})";
}

// An answer that the attribute or the object does not exist counts as an answer. With OU=Sales and
// O=Corp down, OU=East still leads to its policy and "21" gives 0x00000204. With only O=Corp
// answering, that policy stays out of reach and the defaults are written. In the last case the
// container answers but its package fails, which does not turn the defaults into an error.
INSTANTIATE_TEST_SUITE_P(
    Faults, AnsweredDiscovery,
    ::testing::Values(
        // No such objects: an answer, and the defaults are what it says.
        AnsweredCase{"containers that do not exist", R"({"tree":"CORP","objects":[]})",
                     0x00040201u},
        AnsweredCase{"every read finds no DM Policy",
                     WorkedExample(R"("DM:Search Order":"21")", "",
                                   R"({"operation":"ReadEntry","code":-603})"),
                     0x00040201u},
        AnsweredCase{"replies that cannot be walked",
                     WorkedExample(R"("DM:Search Order":"21")", "",
                                   R"({"operation":"NextReplyAttribute","code":-765})"),
                     0x00040201u},
        AnsweredCase{"package names that do not convert",
                     WorkedExample(R"("DM:Search Order":"21")", "",
                                   R"({"operation":"NormalizeName","code":-610})"),
                     0x00040201u},
        // The answered container leads nowhere, the others are passed over.
        AnsweredCase{"only the top container answers",
                     WorkedExample(R"("DM:Search Order":"21")", "",
                                   DownAt("OU=Sales.OU=East.O=Corp") + "," +
                                       DownAt("OU=East.O=Corp")),
                     0x00040201u},
        AnsweredCase{"the container of the search policy answers",
                     WorkedExample(R"("DM:Search Order":"21")", "",
                                   DownAt("OU=Sales.OU=East.O=Corp") + "," + DownAt("O=Corp")),
                     0x00000204u},
        // The directory answered the container, then failed the package.
        AnsweredCase{"package that cannot be read",
                     WorkedExample(R"("DM:Search Order":"21")", "",
                                   DownAt("CN=Containers.OU=East.O=Corp")),
                     0x00040201u}),
    [](const ::testing::TestParamInfo<AnsweredCase> &info) { return TestNameOf(info.param.what); });

// A directory that answered none of the containers' reads (a server that
// is down or does not answer in time, a refused bind, an unknown tree,
// refused transfer buffers) was never consulted: nothing is written, not
// even the key, an entry already cached stays as it was, and the result is
// the code of the last container's read.
struct UnansweredCase {
    const char *what;
    std::string faults;
    // Passed to each call of the case. The unknown tree needs no fault, because its reads fail by
    // themselves with -632.
    const QMWCHAR *tree;
    int32_t code;
};
void PrintTo(const UnansweredCase &c, std::ostream *out) { *out << c.what; }

class UnansweredDiscovery : public SearchPolicyTest,
                            public ::testing::WithParamInterface<UnansweredCase> {};

// The steps build on each other: first no entry exists, then good ones are stored and must
// survive, then one is deleted before the lookups. The counts of traces and of closed contexts
// come right after the first call because later calls would add to them.
TEST_P(UnansweredDiscovery, WritesNothingAndGivesTheLastContainersCode)
{
    const UnansweredCase &c = GetParam();
    LoadDirectory(WorkedExample(R"("DM:Search Order":"21")", "", c.faults));

    TraceCollector traces;
    // The directory's own code comes back, not a registry code, and this tells the caller that
    // nothing was cached.
    EXPECT_EQ(c.code, Cache(2, kObject, c.tree));
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
    EXPECT_FALSE(KeyExists(kUserEntry.key_path));
    // Every container was tried; the registry was not.
    EXPECT_EQ(3u, traces.LinesStartingWith({"Checking "}).size());
    EXPECT_TRUE(traces.LinesStartingWith({"QMCacheSearchPolicy updating"}).empty());
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));

    // A good entry is left as it was.
    ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00000204u, QM_TEXT("O=Good")));
    ASSERT_EQ(0, QMWriteSearchPolicy(1, 0x00000001u, QM_TEXT("O=GoodUser")));
    EXPECT_EQ(c.code, Cache(2, kObject, c.tree));
    EXPECT_EQ(c.code, Cache(1, kObject, c.tree));
    ExpectCached(kWorkstationEntry, 0x00000204u, "O=Good");
    ExpectCached(kUserEntry, 0x00000001u, "O=GoodUser");

    // Without an entry, lookups walk with the default order in memory and
    // write nothing: the next lookup discovers again.
    ASSERT_EQ(0, QMDeleteSearchPolicy(2));
    // A collector of its own, so that the climbs of the direct calls above do not enter the count.
    TraceCollector lookups;
    for (int i = 0; i < 2; ++i) {
        QMWCHAR name[QM_NAME_UNITS] = {};
        // The lookup fails because the directory still refuses its reads. What matters is that it
        // leaves no entry behind, since stored defaults would keep later lookups from discovering
        // the real policy.
        EXPECT_NE(0, QMGetAssociatedObject(0, c.tree, 2, kObject, QM_TEXT("Workstation Package"),
                                           QM_TEXT("Workstation Policy"), name));
        EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
        ExpectNothingOpen();
    }
    size_t discoveries = 0;
    // The comparison adds 0 or 1 for each line: two lookups with three containers each make 6. A
    // count of 3 would mean that the second lookup had not discovered again.
    for (const std::string &line : lookups.Lines())
        discoveries += line.find(" for a container package") != std::string::npos;
    EXPECT_EQ(6u, discoveries);
    // One such line for each lookup shows that the walk itself still began after the failed
    // discovery.
    EXPECT_EQ(2u, lookups.LinesStartingWith({"Trying to resolve in common name"}).size());

    // A name without a container asks nothing of the directory: the
    // defaults are written as ever.
    EXPECT_EQ(0, Cache(2, QM_TEXT("O=Corp"), c.tree));
    ExpectCached(kWorkstationEntry, 0x00040201u, "[Root]");
}

// Like DownAt but with a code of the caller's choice, so that each container can fail in a way
// that is recognisable in the result.
std::string ReadFails(const std::string &object, int32_t code)
{
    return R"({"operation":"ReadEntry","object":")" + object + R"(","code":)" +
           std::to_string(code) + "}";
}

// In the last case the containers fail with -626, -669 and -625 in climbing order, and the code of
// O=Corp, -625, is expected. The general fault with -632 stands behind them in the list; the
// result shows that the one for the object is applied first.
INSTANTIATE_TEST_SUITE_P(
    Faults, UnansweredDiscovery,
    ::testing::Values(
        UnansweredCase{"every read refused", R"({"operation":"ReadEntry","code":-632})", kTree,
                       -632},
        UnansweredCase{"server down", R"({"operation":"ReadEntry","code":-625})", kTree, -625},
        UnansweredCase{"time out", R"({"operation":"ReadEntry","code":-626})", kTree, -626},
        UnansweredCase{"bind refused", R"({"operation":"ReadEntry","code":-669})", kTree, -669},
        UnansweredCase{"transfer buffers refused",
                       R"({"operation":"AllocateTransferBuffer","code":-150})", kTree, -150},
        UnansweredCase{"unknown tree", "", QM_TEXT("NOSUCH"), -632},
        // Each container fails its own way: the last one's code comes back.
        UnansweredCase{"the last container decides the code",
                       ReadFails("OU=Sales.OU=East.O=Corp", -626) + "," +
                           ReadFails("OU=East.O=Corp", -669) + "," + ReadFails("O=Corp", -625) +
                           "," + R"({"operation":"ReadEntry","code":-632})",
                       kTree, -625}),
    [](const ::testing::TestParamInfo<UnansweredCase> &info) { return TestNameOf(info.param.what); });

// --------------------------------------------------------- arguments

struct ArgumentCase {
    const char *what;
    // May be null, as may `object`; the table holds bare pointers, so what they point to has to
    // live as long as the tests.
    const QMWCHAR *tree;
    uint32_t scope;
    const QMWCHAR *object;
};
void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.what; }


// 3 units for "CN=", 246 for the filler and 7 for ".O=Corp" make 256, the longest name accepted.
// Changing any part means changing the filler to match.
const QmString kLongObject = QM_TEXT("CN=") + QmString(246, QM_TEXT('w')) + QM_TEXT(".O=Corp");
// One unit more than the limit. It is a named constant and not a temporary because the case below
// keeps only the pointer from c_str(). It must also stay below kLongObject, since constants in one
// source file are initialised in the order of their definitions.
const QmString kTooLongObject = kLongObject + QM_TEXT("x");

class Arguments : public SearchPolicyTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Refused before any context: no directory call, no registry key, and the
// entry trace alone.
TEST_P(Arguments, AreRefusedWithNothingTouched)
{
    const ArgumentCase &c = GetParam();
    // The directory is a working one with a policy to find, so a call that slipped past the checks
    // would make directory calls and write a key.
    LoadDirectory(WorkedExample(R"("DM:Search Order":"21")"));
    TraceCollector traces;
    EXPECT_EQ(87, Cache(c.scope, c.object, c.tree));
    EXPECT_EQ(0u, AllDirectoryCalls());
    EXPECT_FALSE(KeyExists(kUserEntry.key_path));
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
    // Comparing the whole list also proves that the entry trace comes before the arguments are
    // checked.
    EXPECT_EQ(std::vector<std::string>{"QMCacheSearchPolicy called!\n"}, traces.Lines());
}

// Each scope other than 1 and 2 is refused, with 3 and all bits set as the cases above the range.
// The valid arguments in each row are otherwise the usual ones, so a single fault is tested at a
// time; only "both null" combines them, together with scope 0.
INSTANTIATE_TEST_SUITE_P(
    Checks, Arguments,
    ::testing::Values(ArgumentCase{"null tree", nullptr, 2, kObject},
                      ArgumentCase{"null object", kTree, 2, nullptr},
                      ArgumentCase{"both null", nullptr, 0, nullptr},
                      ArgumentCase{"empty tree", QM_TEXT(""), 2, kObject},
                      ArgumentCase{"empty object", kTree, 1, QM_TEXT("")},
                      ArgumentCase{"scope 0", kTree, 0, kObject},
                      ArgumentCase{"scope 3", kTree, 3, kObject},
                      ArgumentCase{"scope all bits", kTree, 0xFFFFFFFFu, kObject},
                      // 257 characters: more than a name buffer holds.
                      ArgumentCase{"object name too long", kTree, 2, kTooLongObject.c_str()}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return TestNameOf(info.param.what); });

// 256 characters fit: the name is searched, and copied whole to count its
// components from the top.
TEST_F(SearchPolicyTest, ObjectNameOfTheLongestLengthIsSearched)
{
    // Guards the boundary itself: if the constant lost a unit, the rest would still pass without
    // testing the limit.
    ASSERT_EQ(256u, kLongObject.size());
    // Only O=Corp lies above the long object, so the levels value -1, counted from the top, has to
    // give "O=Corp".
    std::string objects = ContainerWithPolicy("O=Corp", "CN=Top.O=Corp", "CN=TopPolicy.O=Corp") +
                          "," +
                          PolicyObject("CN=TopPolicy.O=Corp",
                                       R"("DM:Search Levels":-1)");
    LoadDirectory(R"({"tree":"CORP","objects":[)" + objects + "]}");
    EXPECT_EQ(0, Cache(2, kLongObject.c_str()));
    ExpectCached(kWorkstationEntry, 0x00040201u, "O=Corp");
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
}

// The code -328 from the directory is not handed on; the caller gets 8 instead.
TEST_F(SearchPolicyTest, NoContextGivesEightAndTouchesNothingElse)
{
    LoadDirectory(WorkedExample(R"("DM:Search Order":"21")", "",
                                R"({"operation":"OpenDirectoryContext","code":-328})"));
    TraceCollector traces;
    EXPECT_EQ(8, Cache(2));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    // The failed opening is the only directory call, so no close is attempted for a context that
    // was never obtained.
    EXPECT_EQ(1u, AllDirectoryCalls());
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
    EXPECT_EQ(std::vector<std::string>{"QMCacheSearchPolicy called!\n"}, traces.Lines());
}

// ---------------------------------------------- traces and the context

// The discovery's own lines, in order, for the worked example whose search
// policy has the order "210" and the search type 1.
const std::vector<std::string> kWorkedExampleTraces = {
    "QMCacheSearchPolicy called!\n",
    "Checking OU=Sales.OU=East.O=Corp for a container package\n",
    "Checking OU=East.O=Corp for a container package\n",
    "QMCacheSearchPolicy updating the registry\n",
    "\tContext Ceiling OU=Sales.OU=East.O=Corp\n",
    "\tPolicy Mask     0x10204\n"};

// Keeps the lines of the discovery itself and drops what the calls beneath it trace, so the
// expected list need not change when those lower layers write other lines.
std::vector<std::string> DiscoveryTraces(TraceCollector &traces)
{
    return traces.LinesStartingWith(
        {"QMCacheSearchPolicy", "Checking ", "\tContext Ceiling", "\tPolicy Mask"});
}

TEST_F(SearchPolicyTest, TracesComeInOrder)
{
    LoadDirectory(WorkedExample(R"("DM:Search Order":"210","DM:Search Type":1)"));
    TraceCollector traces;
    EXPECT_EQ(0, Cache(2));
    // The first and last lines are taken from the unfiltered list, so nothing at all may be traced
    // before the entry line or after the order.
    std::vector<std::string> lines = traces.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("QMCacheSearchPolicy called!\n", lines.front());
    EXPECT_EQ("\tPolicy Mask     0x10204\n", lines.back());
    // The list has no line for O=Corp: the climb ends at OU=East.O=Corp, where the search policy
    // is found.
    EXPECT_EQ(kWorkedExampleTraces, DiscoveryTraces(traces));
}

// While the directory is searched one context is open; it is closed once,
// before anything of the registry entry exists.
TEST_F(SearchPolicyTest, ContextIsClosedOnceBeforeTheRegistryIsWritten)
{
    LoadDirectory(WorkedExample(R"("DM:Search Order":"210","DM:Search Type":2)"));
    // A snapshot taken while a line is being traced; asking after the call could show only the
    // final state.
    struct Seen {
        std::string line;
        uint32_t contexts;
        bool key;
    };
    // Declared before the collector, so it is destroyed after it and the address given to OnLine
    // stays valid for the collector's whole life.
    std::vector<Seen> seen;
    TraceCollector traces;
    // The callback captures nothing and gets its state through `user`, as with the other watchers
    // that are passed to OnLine.
    traces.OnLine(
        [](const std::string &line, void *user) {
            static_cast<std::vector<Seen> *>(user)->push_back(
                {line, DirSimOpenContexts(), KeyExists(kWorkstationEntry.key_path)});
        },
        &seen);
    EXPECT_EQ(0, Cache(2));
    ASSERT_FALSE(seen.empty());
    bool after_close = false;
    for (const Seen &s : seen) {
        SCOPED_TRACE(s.line);
        // Set before the checks for the same line, so the context has to be closed already when
        // the "updating" line is traced, not merely after it.
        if (s.line == "QMCacheSearchPolicy updating the registry\n") after_close = true;
        if (s.line == "QMCacheSearchPolicy called!\n") {
            EXPECT_EQ(0u, s.contexts);
        } else {
            EXPECT_EQ(after_close ? 0u : 1u, s.contexts);
        }
        // Holds for the trace lines of the ceiling and the order too, so the key is created only
        // after the last of them.
        EXPECT_FALSE(s.key);
    }
    // Without this the loop would also pass if the "updating" line never came and no line after
    // the close were examined.
    EXPECT_TRUE(after_close);
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));
    ExpectCached(kWorkstationEntry, 0x00010204u, "OU=East.O=Corp");
}

// Called while a caller's context is open, the export opens and closes a
// context of its own and leaves the caller's open and usable.
TEST_F(SearchPolicyTest, CallersOwnContextStaysOpen)
{
    LoadDirectory(WorkedExample(R"("DM:Search Order":"1")"));
    {
        // The inner block closes this context before ExpectNothingOpen runs below.
        TestContext outer(kTree);
        // Starts at 0, a value the callback cannot leave here while `outer` is open, so a callback
        // that never ran makes the check for 2 fail.
        uint32_t contexts_inside = 0;
        TraceCollector traces;
        traces.OnLine(
            [](const std::string &line, void *user) {
                if (line.compare(0, 9, "Checking ") == 0)
                    *static_cast<uint32_t *>(user) = DirSimOpenContexts();
            },
            &contexts_inside);
        EXPECT_EQ(0, QMCacheSearchPolicy(kTree, 2, kObject));
        EXPECT_EQ(2u, contexts_inside);
        EXPECT_EQ(1u, DirSimOpenContexts());
        QMWCHAR order[QM_NAME_UNITS];
        // Reads through the outer context after the call, which shows that it still works and is
        // not merely counted as open. The size is given in bytes, hence sizeof and not the number
        // of units.
        EXPECT_EQ(0, QMGetAttributeValue(outer.get(), QM_TEXT("CN=Search.OU=East.O=Corp"),
                                         QM_TEXT("DM:Search Order"), 0, sizeof order, order));
        EXPECT_EQ("1", Narrow(order));
    }
    ExpectNothingOpen();
    ExpectCached(kWorkstationEntry, 0x00000002u, "[Root]");
}

// What QMCacheSearchPolicy writes, QMReadSearchPolicy delivers.
TEST_F(SearchPolicyTest, DiscoveredPolicyReadsBack)
{
    LoadDirectory(WorkedExample(R"("DM:Search Order":"12","DM:Search Type":1,"DM:Search Levels":1)"));
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS] = {};
    // Before the discovery nothing is stored, and the read reports 2, file not found; the later 0
    // is therefore due to the call between them.
    EXPECT_EQ(2, QMReadSearchPolicy(2, &order, ceiling));
    EXPECT_EQ(0, Cache(2));
    EXPECT_EQ(0, QMReadSearchPolicy(2, &order, ceiling));
    // "12" is stored as 02 in the lowest byte and 04 in the next, so the digits appear in reverse
    // when the number is written in hexadecimal.
    EXPECT_EQ(0x00000402u, order);
    EXPECT_EQ("OU=East.O=Corp", Narrow(ceiling));
}

#if !defined(_WIN32)
// A store that cannot be written: the directory is searched, the traces
// are made, the registry's code comes back and the stored entry stays.
TEST_F(SearchPolicyTest, StoreThatCannotBeWrittenGivesItsCodeAfterTheSearch)
{
    LoadDirectory(WorkedExample(R"("DM:Search Order":"210","DM:Search Type":1)"));
    // Both scopes are filled while the store can still be written, so the test can show that the
    // refused call changes neither the entry it was asked for nor the other one.
    ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00000004u, QM_TEXT("O=Old")));
    ASSERT_EQ(0, QMWriteSearchPolicy(1, 0x00000002u, QM_TEXT("O=OldUser")));
    // Takes away the write permission but leaves reading allowed, because ExpectCached still has
    // to read the entries afterwards.
    ASSERT_EQ(0, chmod(store_.c_str(), 0444));

    TraceCollector traces;
    // 5 is access denied, the registry's code; the directory part has succeeded by then.
    EXPECT_EQ(5, Cache(2));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));
    EXPECT_LT(0u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    // The same lines as in a successful run, since they are all traced before the write is
    // attempted. An "updating" line is therefore no proof that the entry was changed.
    EXPECT_EQ(kWorkedExampleTraces, DiscoveryTraces(traces));
    ExpectCached(kWorkstationEntry, 0x00000004u, "O=Old");
    ExpectCached(kUserEntry, 0x00000002u, "O=OldUser");

    // Once it can be written again, the entry is replaced.
    ASSERT_EQ(0, chmod(store_.c_str(), 0644));
    EXPECT_EQ(0, Cache(2));
    ExpectCached(kWorkstationEntry, 0x00010204u, "OU=Sales.OU=East.O=Corp");
}
#endif

} // namespace
