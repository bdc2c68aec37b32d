// MD5 throughput, ours against OpenSSL's on the same inputs, and
// QMGetTemporaryHash on directory names of typical lengths against two
// OpenSSL MD5 digests of the same name's bytes (what the hash cannot do
// without: it takes two digests of that length). Each pair is compared as
// the ratio of the medians of its repetitions; run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// (scripts/bench.sh does) so that both members of a pair meet the same
// machine conditions. The summary is a markdown table (--qm_table=FILE).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <random>

#include "bench_support.h"
#include "hash/md5.h"

namespace {

using namespace qmbench;

const std::vector<uint8_t> &Input()
{
    static const std::vector<uint8_t> input = [] {
        std::vector<uint8_t> bytes(1 << 20);
        std::mt19937 random(1321);
        for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
        return bytes;
    }();
    return input;
}

void Md5Ours(benchmark::State &state)
{
    const size_t length = static_cast<size_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[QM_MD5_DIGEST_BYTES];
    for (auto _ : state) {
        QMMd5Context context;
        QMBeginMd5(&context);
        QMAddMd5Bytes(&context, data, length);
        QMFinishMd5(&context, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void Md5OpenSsl(benchmark::State &state)
{
    const size_t length = static_cast<size_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5(data, length, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// A directory name of the given length, as the management client hashes
// them: a leaf under a few containers, padded in its leaf part.
std::basic_string<QMWCHAR> NameOfLength(size_t length)
{
    const std::string tail = ".OU=Workstations.OU=Sales.O=Corp";
    std::string name = "CN=WS";
    while (name.size() + tail.size() < length) name.push_back(static_cast<char>('0' + name.size() % 10));
    name += tail;
    name.resize(length);
    return std::basic_string<QMWCHAR>(name.begin(), name.end());
}

void TemporaryHash(benchmark::State &state)
{
    const std::basic_string<QMWCHAR> name = NameOfLength(static_cast<size_t>(state.range(0)));
    uint8_t hash[16];
    for (auto _ : state) {
        const int32_t result = QMGetTemporaryHash(name.c_str(), hash);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(hash);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Two OpenSSL digests of the name's 2n bytes, the second over the first's
// input again (the hash's second digest is of a scrambled copy of the same
// length, unless the scramble made a zero unit).
void TwoOpenSslDigests(benchmark::State &state)
{
    const std::basic_string<QMWCHAR> name = NameOfLength(static_cast<size_t>(state.range(0)));
    const size_t bytes = name.size() * sizeof(QMWCHAR);
    uint8_t first[MD5_DIGEST_LENGTH], second[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5(reinterpret_cast<const uint8_t *>(name.data()), bytes, first);
        benchmark::DoNotOptimize(first);
        benchmark::ClobberMemory();
        MD5(reinterpret_cast<const uint8_t *>(name.data()), bytes, second);
        benchmark::DoNotOptimize(second);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const int64_t kSizes[] = {64, 1 << 10, 64 << 10, 1 << 20};
const int64_t kNameLengths[] = {20, 40, 64, 128, 256};

// A registered benchmark's name: its function and its argument.
std::string RunName(const char *function, int64_t arg)
{
    std::string name = function;
    name += '/';
    name += std::to_string(arg);
    return name;
}

std::string SizeLabel(int64_t size)
{
    if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= (1 << 10)) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

} // namespace

int main(int argc, char **argv)
{
    const std::string table_path = TablePath(&argc, argv);
    for (int64_t size : kSizes) {
        benchmark::RegisterBenchmark("Md5Ours", Md5Ours)->Arg(size);
        benchmark::RegisterBenchmark("Md5OpenSsl", Md5OpenSsl)->Arg(size);
    }
    for (int64_t length : kNameLengths) {
        benchmark::RegisterBenchmark("TemporaryHash", TemporaryHash)->Arg(length);
        benchmark::RegisterBenchmark("TwoOpenSslDigests", TwoOpenSslDigests)->Arg(length);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    Table md5("MD5, ours against OpenSSL on the same input (throughput; ratio of medians)");
    md5.Line("| input | ours (MiB/s) | OpenSSL (MiB/s) | ours / OpenSSL |").Line("|---|---|---|---|");
    for (int64_t size : kSizes) {
        const double ours = reporter.Counter(RunName("Md5Ours", size), "bytes_per_second");
        const double theirs = reporter.Counter(RunName("Md5OpenSsl", size), "bytes_per_second");
        md5.Line("| " + SizeLabel(size) + " | " + Format("%.1f", ours / (1 << 20)) + " | " +
                 Format("%.1f", theirs / (1 << 20)) + " | " + Format("%.3f", theirs > 0 ? ours / theirs : 0) + " |");
    }
    md5.Write(table_path);

    Table hash("QMGetTemporaryHash against two OpenSSL MD5 digests of the same name (time per call; ratio of medians)");
    hash.Line("| name (units) | QMGetTemporaryHash (ns) | two OpenSSL digests (ns) | ratio | target <= 1.5 |")
        .Line("|---|---|---|---|---|");
    for (int64_t length : kNameLengths) {
        const double ours = reporter.Nanoseconds(RunName("TemporaryHash", length));
        const double two = reporter.Nanoseconds(RunName("TwoOpenSslDigests", length));
        const double ratio = two > 0 ? ours / two : 0;
        hash.Line("| " + std::to_string(length) + " | " + Format("%.1f", ours) + " | " + Format("%.1f", two) + " | " +
                  Format("%.2f", ratio) + " | " + Verdict(ratio > 0 && ratio <= 1.5) + " |");
    }
    hash.Write(table_path);
    benchmark::Shutdown();
    return 0;
}
