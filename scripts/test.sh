#!/usr/bin/env bash
# Builds and tests everything: the Linux build (build/linux), the Linux
# build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/linux-asan), with ThreadSanitizer (build/linux-tsan), the Windows
# build under Wine (build/windows), and short runs of the fuzz targets
# (build/fuzz, clang).
# Stops at the first failure with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all

jobs=$(nproc)
summaries=()

# Prints each GoogleTest program's result lines from ctest's log, and fails
# when a program's output did not arrive there (under Wine, too).
report_programs() {
  awk -v suites_file="$1/suites.txt" '
    BEGIN {
      while ((getline line < suites_file) > 0)
        if (line != "") order[++count] = line
    }
    { sub(/\r$/, "") }
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /^\[==========\] [0-9]+ tests? from .* ran/ { ran[name] = substr($0, 14) }
    /^\[  (PASSED|FAILED)  \] [0-9]+ test/ { if (!(name in result)) result[name] = $0 }
    /^\[  SKIPPED \] [0-9]+ tests?,/ { if (!(name in skipped)) { skipped[name] = " " $0; sub(/, listed below:$/, "", skipped[name]) } }
    END {
      for (i = 1; i <= count; ++i) {
        suite = order[i]
        if (suite in ran) printf "  %-28s %s %s%s\n", suite, ran[suite], result[suite], skipped[suite]
        else { printf "  %-28s no GoogleTest output in the log\n", suite; bad = 1 }
      }
      exit bad
    }
  ' "$1/Testing/Temporary/LastTest.log"
}

# run_build NAME DIRECTORY [cmake options...]
run_build() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name: configure ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  echo "=== $name: build"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "${ctest_jobs:-$jobs}" --timeout 1200) | tee "$dir/ctest.out" || status=$?
  echo "=== $name: test programs"
  report_programs "$dir" || status=1
  summaries+=("$name: $(grep -E 'tests passed|tests failed' "$dir/ctest.out" | tail -1)")
  if [ "$status" -ne 0 ]; then
    echo "=== $name: FAILED"
    printf '%s\n' "${summaries[@]}"
    exit 1
  fi
}

# The Linux build compiles the benchmarks as well (they are not run here).
run_build "Linux" build/linux -DQM_BUILD_BENCH=ON
run_build "Linux, sanitizers" build/linux-asan -DQM_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=Debug
# ThreadSanitizer over the same suites, the lookup stress test among them.
# GCC cannot model atomic_thread_fence there and warns about it; the one
# fence (the diagnostic trace sink's sequence lock) orders atomics only.
run_build "Linux, ThreadSanitizer" build/linux-tsan -DQM_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS=-Wno-tsan
# The Windows programs share the Wine prefix's registry and run one at a
# time in the order they were added, so that the tool's cache commands,
# which look at the registry between their steps, are never interleaved
# with a suite that empties it.
ctest_jobs=1 run_build "Windows under Wine" build/windows \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake"

# The libFuzzer targets (clang, build/fuzz), each for a short run.
echo "=== Fuzz targets: short runs (build/fuzz)"
mkdir -p build
status=0
bash scripts/fuzz.sh short | tee build/fuzz-short.out || status=$?
summaries+=("Fuzz targets, short runs: $(grep -E 'tests passed|tests failed' build/fuzz-short.out | tail -1)")
if [ "$status" -ne 0 ]; then
  echo "=== Fuzz targets: FAILED"
  printf '%s\n' "${summaries[@]}"
  exit 1
fi

echo "=== Summary"
printf '%s\n' "${summaries[@]}"
