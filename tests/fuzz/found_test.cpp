// Cases that the fuzz targets found, kept as plain tests on both builds.
#include "../searchpolicy/searchpolicy_support.h"

namespace {

using FoundByFuzzing = SearchPolicyTest;

// Leaves the stack below the caller full of a letter, where the next call's
// locals will lie.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void DirtyTheStack(char letter)
{
    volatile char area[8192];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = letter;
}

// A ceiling stored without a NUL and shorter than the read buffer (here a
// REG_BINARY value, which the registry hands over as it is): the text ends
// where the stored bytes end. The reader's buffer once held stack bytes
// behind the value, which became part of the ceiling.
TEST_F(FoundByFuzzing, CeilingWithoutNulEndsWithItsBytes)
{
    WriteRawOrder(kWorkstationEntry, OrderBytes(0x00040201u));
    const std::string text = "OU=Sales.O=Corp";
    WriteRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value, REG_BINARY, text.data(),
             text.size());
    for (char letter : {'Z', '\x7f', 'a'}) {
        GuardedArea ceiling(QM_NAME_BYTES, 0x5A);
        uint32_t order = 0;
        DirtyTheStack(letter);
        ASSERT_EQ(0, QMReadSearchPolicy(2, &order, ceiling.wide()));
        EXPECT_EQ(text, Narrow(ceiling.wide())) << "behind it on the stack: " << letter;
        EXPECT_EQ(0x00040201u, order);
        EXPECT_TRUE(ceiling.CanariesIntact());
    }
}

} // namespace

namespace {

// A package whose first policy of the class has a long name and whose
// second a short one, and a list with room for the short one only: the
// list must not hold the second policy in place of the first (it would
// report success for a list that lacks the place's policy for want of
// room). With room for the first, the first is listed.
class FoundListRoom : public SearchPolicyTest {};

TEST_F(FoundListRoom, ListNeverHoldsALaterPolicyInPlaceOfTheFirst)
{
    const std::string first = "CN=" + std::string(200, 'p') + ".O=Corp";
    LoadDirectory(R"({"tree": "CORP", "objects": [
      {"name": "CN=WS1.O=Corp", "attributes": {"DM:Policy": [
        {"flags": 1, "target": "CN=Pkg.O=Corp", "class": "Workstation Package"}]}},
      {"name": "CN=Pkg.O=Corp", "attributes": {"DM:Policy": [
        {"flags": 1, "target": ")" + first + R"(", "class": "Workstation Policy"},
        {"flags": 1, "target": "CN=Short.O=Corp", "class": "Workstation Policy"}]}}]})");
    ASSERT_EQ(0, QMWriteSearchPolicy(2, SEARCH_STEP_OBJECT, QM_TEXT("")));
    struct Row {
        uint32_t size;
        int32_t code;
        std::vector<std::string> names;
    };
    for (const Row &row : {Row{1000, 0, {first}}, Row{600, 0, {first}}, Row{100, 122, {}}, Row{40, 122, {}}}) {
        GuardedArea area(row.size);
        EXPECT_EQ(row.code, QMGetAllAssociatedObjects(0, QM_TEXT("CORP"), 2, QM_TEXT("CN=WS1.O=Corp"),
                                                      QM_TEXT("Workstation Package"),
                                                      QM_TEXT("Workstation Policy"), area.size(), area.data()))
            << row.size;
        EXPECT_EQ(row.names, NameListOf(area.data(), area.size())) << row.size;
        EXPECT_TRUE(area.CanariesIntact());
        ExpectNothingOpen();
    }
}

} // namespace
