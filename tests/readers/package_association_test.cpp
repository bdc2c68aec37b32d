// QMGetPackageAssociation: the package of a class that a place refers to,
// as NormalizeName gives its name.
#include "readers_support.h"

#include "references/readers.h"

namespace {

const QMWCHAR *kPlace = QM_TEXT("CN=WS1.O=Corp");

// The packages exist, so NormalizeName gives their stored spelling for the
// lower-case targets that the references hold.
const std::string kPackages =
    R"({"name": "CN=Pkg1.O=Corp", "attributes": {}},
       {"name": "CN=Pkg2.O=Corp", "attributes": {}},
       {"name": "CN=Pkg3.O=Corp", "attributes": {}})";

// The place's references, in reply parts of `per_part` values (0: as many
// as fit).
std::string Place(const std::vector<std::string> &references, uint32_t per_part = 0)
{
    return ObjectWithReferences("CN=WS1.O=Corp", references, per_part, kPackages);
}

const std::string kPkg1 = Reference(1, "cn=pkg1.o=corp", "Container Package");
const std::string kPkg2 = Reference(1, "cn=pkg2.o=corp", "Container Package");
const std::string kPkg3 = Reference(1, "cn=pkg3.o=corp", "Container Package");
const std::string kOtherA = Reference(1, "cn=pkg2.o=corp", "A");
const std::string kOtherB = Reference(1, "cn=pkg3.o=corp", "B");

struct PackageCase {
    const char *what;
    std::string document;
    int32_t result;
    const char *package; // what package name out holds afterwards
};

void PrintTo(const PackageCase &c, std::ostream *out) { *out << c.what; }

class PackageAssociation : public ReaderTest,
                           public ::testing::WithParamInterface<PackageCase> {};

TEST_P(PackageAssociation, ResultAndName)
{
    const PackageCase &c = GetParam();
    Load(c.document);
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(c.result, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"),
                                                out.wide()))
        << c.what;
    EXPECT_EQ(c.package, Narrow(out.wide())) << c.what;
    EXPECT_TRUE(out.CanariesIntact());
    ExpectNoBufferOrBlockOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageAssociation,
    ::testing::Values(
        PackageCase{"one reference of the class, asked in another case", 
                    Place({Reference(1, "cn=pkg1.o=corp", "container package")}), 0,
                    "CN=Pkg1.O=Corp"},
        PackageCase{"classes A and B only", Place({kOtherA, kOtherB}), 2, ""},
        PackageCase{"the flags are not tested",
                    Place({Reference(0, "cn=pkg1.o=corp", "Container Package")}), 0,
                    "CN=Pkg1.O=Corp"},
        PackageCase{"a target that is no object passes as given",
                    Place({Reference(1, "CN=Gone.O=Corp", "Container Package")}), 0,
                    "CN=Gone.O=Corp"},
        PackageCase{"an absent class", Place({Reference(1, "cn=pkg1.o=corp", "null")}), 2, ""},
        PackageCase{"an empty class", Place({Reference(1, "cn=pkg1.o=corp", "")}), 2, ""},
        PackageCase{"an absent class, then the class", Place({Reference(1, "x", "null"), kPkg2}), 0,
                    "CN=Pkg2.O=Corp"},
        PackageCase{"a mismatch after the match", Place({kPkg1, kOtherA}), 0, "CN=Pkg1.O=Corp"},
        // The first match stands, not the last one read.
        PackageCase{"three matches", Place({kPkg1, kPkg2, kPkg3}), 0, "CN=Pkg1.O=Corp"},
        PackageCase{"a mismatch, then two matches", Place({kOtherA, kPkg2, kPkg3}), 0,
                    "CN=Pkg2.O=Corp"},
        // A match without a target is passed over: nothing to normalise.
        PackageCase{"the class with an absent target",
                    Place({Reference(1, "null", "Container Package")}), 2, ""},
        PackageCase{"the class with an empty target",
                    Place({Reference(1, "", "Container Package")}), 2, ""},
        PackageCase{"an absent target, then a match",
                    Place({Reference(1, "null", "Container Package"), kPkg3}), 0,
                    "CN=Pkg3.O=Corp"},
        // 0 always comes with a name: the attribute without values finds
        // nothing.
        PackageCase{"the attribute without values",
                    ObjectWithPolicy("CN=WS1.O=Corp", R"({"syntax": 15, "values": []})"), 2, ""},
        PackageCase{"no \"DM:Policy\" at all",
                    TreeWith(R"({"name": "CN=WS1.O=Corp", "attributes": {"Other": ["x"]}})"),
                    DIR_ERR_NO_SUCH_ATTRIBUTE, ""},
        PackageCase{"no such place", TreeWith(kPackages), DIR_ERR_NO_SUCH_OBJECT, ""},
        PackageCase{"\"DM:Policy\" of another syntax",
                    ObjectWithPolicy("CN=WS1.O=Corp", R"(["cn=pkg1.o=corp"])"),
                    DIRSIM_ERR_SYNTAX_MISMATCH, ""},
        // Reply parts do not change the answer: a mismatch at the end of a
        // part does not hide the parts behind it.
        PackageCase{"a mismatch ending the first part", Place({kOtherA, kPkg2}, 1), 0,
                    "CN=Pkg2.O=Corp"},
        PackageCase{"the match in the third part",
                    Place({kOtherA, kOtherB, kOtherA, kOtherB, kPkg3}, 2), 0,
                    "CN=Pkg3.O=Corp"},
        PackageCase{"a match in each part", Place({kPkg1, kPkg2, kPkg3}, 1), 0,
                    "CN=Pkg1.O=Corp"},
        PackageCase{"mismatches in every part", Place({kOtherA, kOtherB, kOtherA}, 1), 2,
                    ""}),
    CaseName<PackageCase>);

using PackageAssociationReading = ReaderTest;

// Once the package is found nothing further is read: no later value, no
// later reply part.
TEST_F(PackageAssociationReading, StopsAtTheFirstMatch)
{
    Load(Place({kOtherA, kPkg1, kPkg2, kPkg3}, 2));
    QMWCHAR out[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
    EXPECT_EQ("CN=Pkg1.O=Corp", Narrow(out));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_NORMALIZE_NAME));
    EXPECT_EQ(1u, TraceCount("Found Package DN : CN=Pkg1.O=Corp\n"));
    EXPECT_EQ(0u, TraceCount("Found Package DN : CN=Pkg2.O=Corp\n"));
}

// The name out is emptied on entry, also when the read then fails.
TEST_F(PackageAssociationReading, EmptiesTheNameOnEntry)
{
    Load(TreeWith(kPackages));
    GuardedArea out(QM_NAME_BYTES, 0x41);
    EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT,
              QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out.wide()));
    EXPECT_EQ(0, out.wide()[0]);
    EXPECT_TRUE(out.CanariesIntact());
}

TEST_F(PackageAssociationReading, TracesEntryMatchAndNoExitOnSuccess)
{
    Load(Place({kOtherA, kPkg2}));
    QMWCHAR out[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
    const std::vector<std::string> expected = {
        "QMGetPackageAssociation : entered\n",
        "\tObject to resolve : CN=WS1.O=Corp\n",
        "Found Package DN : CN=Pkg2.O=Corp\n",
    };
    EXPECT_EQ(expected, lines());
}

TEST_F(PackageAssociationReading, TracesTheReadErrorAndTheExit)
{
    Load(Place({kPkg1}));
    AddFault(R"({"operation": "ReadEntry", "code": -700})");
    QMWCHAR out[QM_NAME_UNITS];
    ASSERT_EQ(-700, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
    EXPECT_TRUE(Traced("QMGetPackageAssociation:DSRead Error : 0xFFFFFD44\n"));
    EXPECT_TRUE(Traced("QMGetPackageAssociation exit : 0xFFFFFD44\n"));
}

TEST_F(PackageAssociationReading, TracesTheExitWhenNothingMatches)
{
    Load(Place({kOtherA}));
    QMWCHAR out[QM_NAME_UNITS];
    ASSERT_EQ(2, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
    EXPECT_EQ("QMGetPackageAssociation exit : 0x2\n", lines().back());
}

// A package name that NormalizeName does not give back is passed over, so
// that 0 always comes with a name.
TEST_F(PackageAssociationReading, PassesOverANameThatDoesNotNormalise)
{
    Load(Place({kPkg1, kPkg2}));
    AddFault(R"({"operation": "NormalizeName", "object": "CN=Pkg1.O=Corp", "code": -610})");
    QMWCHAR out[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
    EXPECT_EQ("CN=Pkg2.O=Corp", Narrow(out));

    DirSimClearFaults();
    Load(Place({kPkg1}));
    AddFault(R"({"operation": "NormalizeName", "code": -610})");
    ASSERT_EQ(2, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
    EXPECT_EQ(0, out[0]);
}

// A match without a target is passed over before NormalizeName: the
// directory is never handed an absent or empty name to convert.
TEST_F(PackageAssociationReading, AMatchWithoutATargetIsNotNormalised)
{
    for (const std::string &target : {std::string("null"), std::string("")}) {
        SCOPED_TRACE("target " + target);
        Load(Place({Reference(1, target, "Container Package")}));
        QMWCHAR out[QM_NAME_UNITS];
        EXPECT_EQ(2, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"), out));
        EXPECT_EQ(0, out[0]);
        EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_NORMALIZE_NAME));
    }
}

// A fault at each directory operation: the code the reading gives, and
// nothing left open.
struct FaultCase {
    const char *rule;
    std::vector<std::string> references;
    uint32_t per_part;
    int32_t result;
    const char *package;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.rule; }

class PackageAssociationFaults : public ReaderTest,
                                 public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PackageAssociationFaults, GiveTheirCodes)
{
    const FaultCase &c = GetParam();
    Load(Place(c.references, c.per_part));
    AddFault(c.rule);
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(c.result, QMGetPackageAssociation(context(), kPlace, QM_TEXT("Container Package"),
                                                out.wide()))
        << c.rule;
    EXPECT_EQ(c.package, Narrow(out.wide())) << c.rule;
    EXPECT_TRUE(out.CanariesIntact());
    ExpectNoBufferOrBlockOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PackageAssociationFaults,
    ::testing::Values(
        FaultCase{R"({"operation": "AllocateTransferBuffer", "code": -700})", {kPkg1}, 0, -700, ""},
        FaultCase{R"({"operation": "AllocateTransferBuffer", "skip": 1, "code": -701})", {kPkg1}, 0,
                  -701, ""},
        // Their codes are not examined: the request then asks for nothing.
        FaultCase{R"({"operation": "PrepareRequest", "code": -702})", {kPkg1}, 0, 0,
                  "CN=Pkg1.O=Corp"},
        FaultCase{R"({"operation": "RequestAttribute", "code": -703})", {kPkg1}, 0,
                  DIR_ERR_NO_SUCH_ATTRIBUTE, ""},
        FaultCase{R"({"operation": "ReadEntry", "code": -704})", {kPkg1}, 0, -704, ""},
        // A failed read of a later part ends the reading, after a mismatch
        // too.
        FaultCase{R"({"operation": "ReadEntry", "skip": 1, "code": -705})", {kOtherA, kPkg2}, 1,
                  -705, ""},
        FaultCase{R"({"operation": "ReadEntry", "skip": 1, "code": -705})", {kPkg1, kPkg2}, 1, 0,
                  "CN=Pkg1.O=Corp"},
        // Not examined: the part then seems to hold no attribute.
        FaultCase{R"({"operation": "ReplyAttributeCount", "code": -706})", {kPkg1}, 0, 2, ""},
        FaultCase{R"({"operation": "NextReplyAttribute", "code": -707})", {kPkg1}, 0, -707, ""},
        // A part whose attribute cannot be read does not end the reading.
        FaultCase{R"({"operation": "NextReplyAttribute", "count": 1, "code": -707})",
                  {kOtherA, kPkg2}, 1, 0, "CN=Pkg2.O=Corp"},
        FaultCase{R"({"operation": "NextValueSize", "code": -708})", {kPkg1}, 0, -708, ""},
        FaultCase{R"({"operation": "NextReplyValue", "code": -709})", {kPkg1}, 0, -709, ""},
        // A value that cannot be read is passed over.
        FaultCase{R"({"operation": "NextReplyValue", "value": 0, "code": -709})", {kPkg1, kPkg2}, 0,
                  0, "CN=Pkg2.O=Corp"},
        FaultCase{R"({"operation": "NextReplyValue", "value": 1, "code": -709})", {kOtherA, kPkg2},
                  0, -709, ""},
        FaultCase{R"({"operation": "NextReplyValue", "value": 1, "code": -709})", {kOtherA, kPkg2, kOtherB},
                  0, 2, ""},
        // Found is found, whatever fails behind it.
        FaultCase{R"({"operation": "NextReplyValue", "value": 1, "code": -709})", {kPkg1, kPkg2}, 0,
                  0, "CN=Pkg1.O=Corp"}),
    CaseName<FaultCase>);

} // namespace
