// Many threads reading while another reloads the tree: every read sees one
// snapshot from its first part to its last, and nothing is left open.
#include <atomic>
#include <thread>

#include "directory_support.h"

namespace {

constexpr int kValues = 20;

// Generation g of the tree: every value of CN=Big carries g.
std::string Generation(int g)
{
    std::string values;
    for (int i = 0; i < kValues; ++i)
        values += std::string(i ? "," : "") + "\"g" + std::to_string(g) + "-" + std::to_string(i) + "\"";
    return R"({ "tree": "LIVE", "objects": [
        { "name": "CN=Big.O=Corp", "attributes": {
            "Values": { "syntax": 2, "values_per_part": 3, "values": [)" + values + R"(] },
            "Generation": )" + std::to_string(g) + R"( } },
        { "name": "O=Corp", "partition": true } ] })";
}

TEST(ThreadsTest, ReadersSeeOneSnapshotWhileTheTreeIsReloaded)
{
    LoadDirectory(Generation(0));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, failures{0};
    std::atomic<int> last_generation_seen{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            for (int round = 0; round < 150; ++round) {
                Reader reader(QM_TEXT("LIVE"), t % 2 ? DIR_TRANSFER_BUFFER_SIZE : 64);
                std::vector<Part> parts;
                if (reader.ReadAll("CN=Big.O=Corp", {"Values", "Generation"}, parts) != 0) {
                    ++failures;
                    continue;
                }
                const std::vector<std::string> values = ValuesOf(parts, "Values");
                const std::vector<std::string> generation = ValuesOf(parts, "Generation");
                bool consistent = values.size() == kValues && generation.size() == 1;
                for (int i = 0; consistent && i < kValues; ++i)
                    consistent = values[i] == "g" + generation[0] + "-" + std::to_string(i);
                if (!consistent) ++failures;
                last_generation_seen = std::stoi(generation.empty() ? "0" : generation[0]);
                QMWCHAR out[QM_NAME_UNITS];
                if (NormalizeName(reader.context(), QM_TEXT("cn=big.o=corp"), out) != 0 ||
                    Narrow(out) != "CN=Big.O=Corp" ||
                    FindBoundingContainer(reader.context(), QM_TEXT("CN=Big.O=Corp"), out) != 0 ||
                    Narrow(out) != "O=Corp")
                    ++failures;
                ++reads;
            }
        });
    std::thread reloader([&] {
        for (int g = 1; !stop.load(); ++g) {
            const std::string document = Generation(g);
            if (DirSimLoadJson(document.data(), document.size()) != 0) ++failures;
            std::this_thread::yield();
        }
    });
    for (std::thread &reader : readers) reader.join();
    stop = true;
    reloader.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(8 * 150, reads.load());
    ExpectDirectoryClosed();
    DirSimUnloadAll();
}

TEST(ThreadsTest, ContextsAndBuffersFromManyThreads)
{
    LoadDirectory(Generation(0));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            std::vector<DirContext> contexts;
            std::vector<DirBuffer> buffers;
            for (int i = 0; i < 200; ++i) {
                contexts.push_back(OpenDirectoryContext());
                DirBuffer buffer = 0;
                if (AllocateTransferBuffer(128, &buffer) != 0) ++failures;
                buffers.push_back(buffer);
            }
            for (DirContext context : contexts)
                if (context <= 0 || CloseDirectoryContext(context) != 0) ++failures;
            for (DirBuffer buffer : buffers)
                if (ReleaseTransferBuffer(buffer) != 0) ++failures;
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    ExpectDirectoryClosed();
}

} // namespace
