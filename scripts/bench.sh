#!/usr/bin/env bash
# Builds the benchmarks (build/bench, Release) and runs them all, then
# writes the figures and ratios as one markdown page: bench/RESULTS.md.
#   bash scripts/bench.sh [Google Benchmark options, e.g. --benchmark_min_time=1]
# The measures are only as good as the machine is quiet: the page records
# the cores and the load average before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/bench
echo "=== bench: configure ($dir)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF >/dev/null
echo "=== bench: build"
cmake --build "$dir" -j "$(nproc)" --target loader_bench cache_bench exports_bench hash_bench

table=$(mktemp)
trap 'rm -f "$table"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores"
  echo "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), Release build."
  echo "The registry stand-in's store lies on /dev/shm where there is one."
  echo "Targets: a lookup grows less than 2x from 10,000 to 1,000,000 objects; N threads give"
  echo "at least 0.8 x N one thread's throughput; the library adds at most 20% over the"
  echo "stand-ins' own cost of the same calls; the cache read costs at most 2x a prepared"
  echo "SQLite point query; the loader reads at least 1,000,000 objects per second on"
  echo "1,000,000 objects and keeps at most 500 resident bytes per object."
} > "$table"

for program in loader_bench cache_bench exports_bench; do
  echo "=== bench: $program"
  "$dir/bin/$program" --qm_table="$table" "$@"
done

echo "=== bench: hash_bench"
hash_out=$("$dir/bin/hash_bench" "$@")
echo "$hash_out"
{
  echo
  echo "### MD5, ours against OpenSSL (hash_bench)"
  echo
  echo '```'
  echo "$hash_out" | sed -n '/MD5 throughput/,$p'
  echo '```'
  echo
  echo "Load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)."
} >> "$table"

cp "$table" bench/RESULTS.md
echo "=== bench: wrote bench/RESULTS.md"
