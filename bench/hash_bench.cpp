// MD5 throughput, ours against OpenSSL's on the same inputs in the same run,
// and QMGetTemporaryHash on directory names of typical lengths. After the
// runs a summary gives ours/OpenSSL for each input size.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "hash/md5.h"
#include "qmutil.h"

namespace {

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
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size() * 2));
}

const int64_t kSizes[] = {64, 1 << 10, 64 << 10, 1 << 20};

// Keeps the console output and notes each MD5 run's bytes per second, so
// that the two implementations can be compared size by size at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: a reporter handed in ignores --benchmark_color.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end() || run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            const std::string size = run.run_name.args;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians_[name][size] = rate->second.value;
            } else {
                Sample &sample = samples_[name][size];
                sample.total += rate->second.value;
                ++sample.count;
            }
        }
    }

    double Rate(const std::string &name, const std::string &size) const
    {
        const auto median = medians_.find(name);
        if (median != medians_.end() && median->second.count(size)) return median->second.at(size);
        const auto sample = samples_.find(name);
        if (sample == samples_.end() || !sample->second.count(size)) return 0;
        const Sample &s = sample->second.at(size);
        return s.count ? s.total / s.count : 0;
    }

private:
    struct Sample {
        double total = 0;
        int count = 0;
    };
    std::map<std::string, std::map<std::string, Sample>> samples_;
    std::map<std::string, std::map<std::string, double>> medians_;
};

std::string SizeLabel(int64_t size)
{
    if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= (1 << 10)) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

}  // namespace

int main(int argc, char **argv)
{
    // Ours and OpenSSL's side by side for each size, so that both meet the
    // same machine conditions.
    for (int64_t size : kSizes) {
        benchmark::RegisterBenchmark("Md5Ours", Md5Ours)->Arg(size);
        benchmark::RegisterBenchmark("Md5OpenSsl", Md5OpenSsl)->Arg(size);
    }
    benchmark::RegisterBenchmark("TemporaryHash", TemporaryHash)->Arg(20)->Arg(40)->Arg(64)->Arg(128)->Arg(256);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nMD5 throughput, ours / OpenSSL:\n");
    for (int64_t size : kSizes) {
        const std::string arg = std::to_string(size);
        const double ours = reporter.Rate("Md5Ours", arg);
        const double theirs = reporter.Rate("Md5OpenSsl", arg);
        if (ours == 0 || theirs == 0) continue;
        const double ratio = ours / theirs;
        std::printf("  %-8s ours %8.1f MiB/s  OpenSSL %8.1f MiB/s  ratio %.3f%s\n",
                    SizeLabel(size).c_str(), ours / (1 << 20), theirs / (1 << 20), ratio,
                    size >= (64 << 10) && ratio < 0.9 ? "  (below 0.9)" : "");
    }
    benchmark::Shutdown();
    return 0;
}
