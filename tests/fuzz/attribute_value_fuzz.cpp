// QMGetAttributeValue over a decoded directory: any object, attribute,
// flag, size, context, fault rules and refused blocks. The code is one the
// reader may return, the area is written within its size only (an area of
// exactly that size), an argument refused leaves it untouched, and nothing
// stays open. Without faults a packed read does not depend on how the
// reply is split into parts.
#include "fuzz_support.h"

using namespace qmfuzz;

namespace {

struct Outcome {
    int32_t code;
    std::vector<uint8_t> area;
};

// The caller's area: exactly the size given, and the same area for reads
// that are compared (values of syntax 15 hold pointers into it).
struct Area {
    explicit Area(uint32_t size) : size(size), bytes(new uint8_t[size ? size : 1]) {}
    ~Area() { delete[] bytes; }
    uint32_t size;
    uint8_t *bytes;
};

Outcome Read(DirContext context, const char16_t *object, const char16_t *attribute, uint32_t all,
             Area &area, bool null_buffer)
{
    std::memset(area.bytes, 0xEE, area.size ? area.size : 1);
    Outcome outcome;
    qmlog::Arm();
    outcome.code = QMGetAttributeValue(context, object, attribute, all, area.size,
                                       null_buffer ? nullptr : area.bytes);
    AuditLoggedCall();
    outcome.area.assign(area.bytes, area.bytes + area.size);
    return outcome;
}

} // namespace

namespace {

void Run(FuzzedDataProvider &in)
{
    WorldOptions options;
    options.max_objects = 4;
    if (!LoadWorld(in, options)) return;

    const Wide object = NameArgument(in);
    Wide attribute;
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0) attribute = in.ConsumeBool() ? Wide() : WideOf(std::string(40, 'A'));
    else attribute = WideOf(AttributePool()[in.ConsumeIntegralInRange<size_t>(0, AttributePool().size() - 1)]);
    const uint32_t all = in.ConsumeBool() ? 0 : (in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint32_t>());
    const uint32_t buffer_size = SizeArgument(in);
    const int nulls = in.ConsumeIntegralInRange<int>(0, 15);
    const bool null_object = nulls == 1, null_attribute = nulls == 2, null_buffer = nulls == 3;
    const int context_kind = in.ConsumeIntegralInRange<int>(0, 15);
    RefuseSomeBlocks(in);

    DirContext context = OpenContext(context_kind == 0 ? u"NoSuchTree" : u"T");
    const DirContext used = context_kind == 1 ? 0 : context_kind == 2 ? context + 1000 : context;
    Area area(buffer_size);
    ArmFaults();
    const Outcome first = Read(used, null_object ? nullptr : object.c_str(),
                               null_attribute ? nullptr : attribute.c_str(), all, area, null_buffer);
    StopRefusing();
    const int32_t code = first.code;
    QMFUZZ_CHECK(code == 0 || code == 87 || code == 122 || code == 8 || IsDirectoryCode(code), code);
    const bool refused_argument = null_object || null_attribute || null_buffer || object.empty() || attribute.empty();
    if (refused_argument) {
        QMFUZZ_CHECK(code == 87, code);
        for (uint8_t b : first.area) QMFUZZ_CHECK(b == 0xEE, b);
    } else {
        QMFUZZ_CHECK(code != 87, code);
    }
    CheckNothingOpen(1);

    // The same packed read with the reply in one part, and in parts of one
    // value each: the same code and the same bytes.
    if (!refused_argument && all != 0 && used == context && context_kind != 0) {
        DirSimClearFaults();
        DirSimSetMaxValuesPerPart(0);
        const Outcome whole = Read(context, object.c_str(), attribute.c_str(), all, area, false);
        DirSimSetMaxValuesPerPart(1);
        const Outcome split = Read(context, object.c_str(), attribute.c_str(), all, area, false);
        DirSimSetMaxValuesPerPart(0);
        if (std::getenv("QMFUZZ_DEBUG")) {
            std::fprintf(stderr, "object %s attribute %s all %u size %u codes %d %d\n", Utf8Of(object).c_str(),
                         Utf8Of(attribute).c_str(), all, buffer_size, whole.code, split.code);
            for (size_t i = 0; i < buffer_size; ++i)
                if (whole.area[i] != split.area[i]) {
                    std::fprintf(stderr, "first difference at %zu\n", i);
                    break;
                }
        }
        QMFUZZ_CHECK(whole.code == split.code, split.code);
        QMFUZZ_CHECK(whole.area == split.area, buffer_size);
        CheckNothingOpen(1);
    }
    CloseDirectoryContext(context);
    CheckNothingOpen();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run(in);
    EndRun();
    return 0;
}
