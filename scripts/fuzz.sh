#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs them.
#   bash scripts/fuzz.sh SECONDS   every target for SECONDS, several jobs per
#                                  target sharing one corpus (build/fuzz/corpus),
#                                  then a table of executions and findings
#   bash scripts/fuzz.sh short     the short runs that the test command makes
# QM_FUZZ_JOBS sets the jobs per target (default: the cores shared out), or
# per target as "name:jobs ..." (others get one); QM_FUZZ_ONLY a
# space-separated list of targets to run.
# Exits non-zero when a target crashed, leaked or a sanitizer reported.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-}
if [ -z "$what" ]; then
  echo "usage: $0 SECONDS | short" >&2
  exit 2
fi

dir=build/fuzz
runtime=$(clang++ --print-runtime-dir)
echo "=== fuzz: configure ($dir)"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_BUILD_TESTS=OFF -DQM_BUILD_FUZZ=ON \
  -DQM_SANITIZE=address,undefined,fuzzer-no-link \
  "-DCMAKE_CXX_FLAGS=-fsanitize-coverage-ignorelist=$PWD/tests/fuzz/coverage_ignore.txt" \
  "-DCMAKE_EXE_LINKER_FLAGS=-shared-libsan -Wl,-rpath,$runtime" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-shared-libsan -Wl,-rpath,$runtime" >/dev/null
echo "=== fuzz: build"
cmake --build "$dir" -j "$(nproc)" --target fuzz_targets

if [ "$what" = short ]; then
  echo "=== fuzz: short runs"
  (cd "$dir" && ctest -L fuzz --output-on-failure -j "$(nproc)" --timeout 900)
  exit
fi
if ! [[ "$what" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS | short" >&2
  exit 2
fi

seconds=$what
mapfile -t lines < <(grep -v '^$' "$dir/fuzz_targets.txt")
if [ -n "${QM_FUZZ_ONLY:-}" ]; then
  kept=()
  for line in "${lines[@]}"; do
    for only in $QM_FUZZ_ONLY; do [ "${line%% *}" = "$only" ] && kept+=("$line"); done
  done
  lines=("${kept[@]}")
fi
default_jobs=$(( $(nproc) / ${#lines[@]} ))
[ "$default_jobs" -ge 1 ] || default_jobs=1
jobs_of() {
  local spec=${QM_FUZZ_JOBS:-$default_jobs} entry
  if [[ "$spec" =~ ^[0-9]+$ ]]; then echo "$spec"; return; fi
  for entry in $spec; do
    [ "${entry%%:*}" = "$1" ] && { echo "${entry#*:}"; return; }
  done
  echo 1
}
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:quarantine_size_mb=32
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$dir/logs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs" "$dir/artifacts"
echo "=== fuzz: ${#lines[@]} targets, ${QM_FUZZ_JOBS:-$default_jobs} jobs each, $seconds s (logs in $logs)"

pids=()
for line in "${lines[@]}"; do
  name=${line%% *}
  read -r -a flags <<< "${line#"$name"}"
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  for ((job = 0; job < $(jobs_of "$name"); job++)); do
    "$dir/bin/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 \
      -rss_limit_mb=3072 -artifact_prefix="$dir/artifacts/$name-" "${flags[@]}" \
      "$corpus" "tests/fuzz/corpus/$name" > "$logs/$name.$job.log" 2>&1 &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

echo "=== fuzz: results"
printf '| %-24s | %14s | %10s | %s |\n' target executions corpus findings
printf '|%s|%s|%s|%s|\n' "--------------------------" "----------------" "------------" "----------"
for line in "${lines[@]}"; do
  name=${line%% *}
  runs=$(cat "$logs/$name".*.log | awk '/stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
  found=$(cat "$logs/$name".*.log | grep -cE '^==[0-9]+==ERROR|deadly signal|runtime error|fuzz check failed' || true)
  size=$(find "$dir/corpus/$name" -type f | wc -l)
  printf '| %-24s | %14s | %10s | %s |\n' "$name" "$runs" "$size" "$found"
  [ "$found" -eq 0 ] || status=1
done
if [ "$status" -ne 0 ]; then
  echo "=== fuzz: FAILED (see $logs and $dir/artifacts)"
  exit 1
fi
