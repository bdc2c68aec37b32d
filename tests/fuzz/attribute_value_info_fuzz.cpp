// QMGetAttributeValueInfo over a decoded directory, with faults and refused
// blocks: a code it may return, outputs written on success only, nothing
// left open; without faults the counts do not depend on the reply parts.
#include "fuzz_support.h"

using namespace qmfuzz;

namespace {

// Decodes one input into a small directory, an object, an attribute and a choice of null argument,
// then calls QMGetAttributeValueInfo under faults and refused blocks. If the arguments were
// acceptable, it asks twice more without faults, with replies whole and then split, and compares
// the answers. Decoding order gives the input bytes their meaning, so moving a Consume call
// changes what a saved input does.
void Run(FuzzedDataProvider &in)
{
    WorldOptions options;
    options.max_objects = 4;
    if (!LoadWorld(in, options)) return;
    const Wide object = NameArgument(in);
    Wide attribute = WideOf(AttributePool()[in.ConsumeIntegralInRange<size_t>(0, AttributePool().size() - 1)]);
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0) attribute.clear();
    // Values 1 to 4 each make one argument null; 0 and 5 to 15 leave all four in place.
    const int nulls = in.ConsumeIntegralInRange<int>(0, 15);
    RefuseSomeBlocks(in);

    DirContext context = OpenContext(u"T");
    uint32_t *count = new uint32_t(0xC0C0C0C0u);
    uint32_t *total = new uint32_t(0xD0D0D0D0u);
    ArmFaults();
    qmlog::Arm();
    const int32_t code = QMGetAttributeValueInfo(context, nulls == 1 ? nullptr : object.c_str(),
                                                 nulls == 2 ? nullptr : attribute.c_str(),
                                                 nulls == 3 ? nullptr : count, nulls == 4 ? nullptr : total);
    AuditLoggedCall();
    StopRefusing();
    QMFUZZ_CHECK(code == 0 || code == 87 || code == 8 || IsDirectoryCode(code), code);
    const bool refused_argument = (nulls >= 1 && nulls <= 4) || object.empty() || attribute.empty();
    // Checked both ways: a refused argument must give 87, and nothing else may.
    QMFUZZ_CHECK(refused_argument == (code == 87), code);
    if (code != 0) {
        QMFUZZ_CHECK(*count == 0xC0C0C0C0u && *total == 0xD0D0D0D0u, code);
    }
    // The one context opened above is still open here.
    CheckNothingOpen(1);

    if (!refused_argument) {
        DirSimClearFaults();
        uint32_t whole[2] = {0, 0}, split[2] = {0, 0};
        DirSimSetMaxValuesPerPart(0);
        int32_t a = QMGetAttributeValueInfo(context, object.c_str(), attribute.c_str(), &whole[0], &whole[1]);
        DirSimSetMaxValuesPerPart(1);
        int32_t b = QMGetAttributeValueInfo(context, object.c_str(), attribute.c_str(), &split[0], &split[1]);
        DirSimSetMaxValuesPerPart(0);
        QMFUZZ_CHECK(a == b, b);
        QMFUZZ_CHECK(whole[0] == split[0] && whole[1] == split[1], split[0]);
        // A run that succeeded despite faults must have reached the same counts as the clean one.
        if (code == 0) QMFUZZ_CHECK(*count == whole[0] && *total == whole[1], *count);
        CheckNothingOpen(1);
    }
    CloseDirectoryContext(context);
    CheckNothingOpen();
    delete count;
    delete total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run(in);
    EndRun();
    return 0;
}
