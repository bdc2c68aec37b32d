// Many threads reading while another reloads the tree: every read sees one
// snapshot from its first part to its last, and nothing is left open.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "directory_support.h"

namespace {

// Three stress tests share one small generated tree and count trouble in atomics, which the main
// thread checks after joining its workers. The first matches values against the generation number
// read with them while the tree is replaced underneath. The other two leave the tree alone and
// work on handles: one opens and closes them within each thread, the other collects them in shared
// vectors and hands them to different threads.
constexpr int kValues = 20;

// Generation g of the tree: every value of CN=Big carries g.
std::string Generation(int g)
{
    // Generation(2) gives "g2-0" to "g2-19"; the comma goes before every value but the first, so
    // the JSON list has no stray separator.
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
    // Generation 0 is in place before any reader starts, so a first read cannot depend on how soon
    // the reloader runs.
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
                    // Skipping the rest also skips ++reads, so a failed read shows up in both
                    // final counts.
                    ++failures;
                    continue;
                }
                const std::vector<std::string> values = ValuesOf(parts, "Values");
                const std::vector<std::string> generation = ValuesOf(parts, "Generation");
                // The sizes are checked first because the loop indexes both vectors only while
                // this holds. With generation "4", values[0] must be "g4-0" and values[19]
                // "g4-19"; one value from another reload breaks the match.
                bool consistent = values.size() == kValues && generation.size() == 1;
                for (int i = 0; consistent && i < kValues; ++i)
                    consistent = values[i] == "g" + generation[0] + "-" + std::to_string(i);
                if (!consistent) ++failures;
                last_generation_seen = std::stoi(generation.empty() ? "0" : generation[0]);
                QMWCHAR out[QM_NAME_UNITS];
                // Both calls write to out, so the first result is compared before the second call
                // overwrites it. These names are the same in every generation, so the answers hold
                // whichever one is loaded.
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
    // Set only after the readers are joined, so reloading goes on for as long as they read;
    // joining the reloader before this would never return.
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
                // Handles are held until the loop ends, so the 8 threads may have up to 1600
                // contexts and 1600 buffers open at once.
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

// More threads at once than the tables have shards, in two waves (the
// first wave's threads gone before the second starts): every handle is
// one of its own, no context is a buffer, each serves and is released by
// another thread than the one that made it, and every call is counted.
TEST(ThreadsTest, HandlesOfManyThreadsServeOtherThreads)
{
    LoadDirectory(Generation(0));
    // Reset after loading, because the call counts below are compared exactly.
    DirSimResetCounters();
    constexpr int kThreads = 80, kEach = 20;
    std::mutex made_mutex;
    std::vector<DirContext> contexts;
    std::vector<DirBuffer> buffers;
    std::atomic<int> failures{0};
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    const DirContext context = OpenDirectoryContext();
                    DirBuffer buffer = 0;
                    if (context <= 0 || AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &buffer) != 0) ++failures;
                    // Taken after the directory calls so that those still overlap. One lock covers
                    // both pushes, which keeps contexts[i] and buffers[i] from the same iteration.
                    std::lock_guard<std::mutex> lock(made_mutex);
                    contexts.push_back(context);
                    buffers.push_back(buffer);
                }
            });
        for (std::thread &thread : threads) thread.join();
    }
    // Stops here on a failure, since the later steps use every stored handle.
    ASSERT_EQ(0, failures.load());
    // 2 waves * 80 threads * 20 rounds = 3200 of each kind.
    const size_t made = 2 * kThreads * kEach;
    EXPECT_EQ(made, DirSimOpenContexts());
    EXPECT_EQ(made, DirSimOpenBuffers());
    EXPECT_EQ(made, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    EXPECT_EQ(made, DirSimCallCount(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER));
    // Contexts and buffers go into one set, so a value shared between the two kinds also shrinks
    // it below 6400.
    std::set<uint32_t> distinct;
    for (DirContext context : contexts) distinct.insert(static_cast<uint32_t>(context));
    for (DirBuffer buffer : buffers) distinct.insert(buffer);
    EXPECT_EQ(2 * made, distinct.size()) << "a handle was given twice, or a context is a buffer";

    // Each half read and released on threads other than the makers.
    std::vector<std::thread> others;
    // One thread takes the even indexes and the other the odd ones, so no handle is used by both
    // and the vectors, now only read, need no lock.
    for (size_t half = 0; half < 2; ++half)
        others.emplace_back([&, half] {
            for (size_t i = half; i < made; i += 2) {
                Reader reader(QM_TEXT("LIVE"));
                if (WriteContextSetting(contexts[i], CONTEXT_KEY_TREE_NAME, QM_TEXT("LIVE")) != 0) ++failures;
                int32_t iteration = DIR_ITERATION_START;
                // The || chain stops at the first failure, so a ReadEntry that was not reached
                // also leaves the count below short of 3200.
                if (PrepareRequest(contexts[i], DIR_REQUEST_READ, buffers[i]) != 0 ||
                    RequestAttribute(contexts[i], buffers[i], QM_TEXT("Generation")) != 0 ||
                    ReadEntry(contexts[i], QM_TEXT("CN=Big.O=Corp"), DIR_INFO_NAMES_AND_VALUES, 0, buffers[i],
                              &iteration, reader.reply()) != 0)
                    ++failures;
                if (CloseDirectoryContext(contexts[i]) != 0 || ReleaseTransferBuffer(buffers[i]) != 0) ++failures;
            }
        });
    for (std::thread &thread : others) thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(made, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    ExpectDirectoryClosed();
    DirSimUnloadAll();
}

} // namespace
