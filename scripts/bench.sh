#!/usr/bin/env bash
# Builds the benchmarks (build/bench, Release) and runs them all, then
# writes the figures and ratios as one markdown page: bench/RESULTS.md.
#   bash scripts/bench.sh [Google Benchmark options]
# QM_BENCH_REPETITIONS (default 9) and QM_BENCH_MIN_TIME (seconds per
# repetition, default 0.2) set how each benchmark is repeated.
#
# Every program runs its benchmarks with random interleaving: each
# benchmark is repeated, and the repetitions of all the benchmarks of one
# program are run in a shuffled order, so that the two sides of every ratio
# take turns under the same machine conditions. Every figure is the median
# of its repetitions, and every ratio a ratio of two such medians from the
# same run. The LDAP benchmark starts a private slapd of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QM_BENCH_REPETITIONS:-9}
min_time=${QM_BENCH_MIN_TIME:-0.2}
interleaved=(--benchmark_enable_random_interleaving=true "--benchmark_repetitions=$repetitions"
  "--benchmark_min_time=$min_time" --benchmark_display_aggregates_only=true)
# The loader's runs are seconds long and give no ratio: fewer repetitions.
loader=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=5
  --benchmark_display_aggregates_only=true)

dir=build/bench
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
echo "=== bench: configure ($dir)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF >/dev/null
echo "=== bench: build"
cmake --build "$dir" -j "$jobs" --target loader_bench cache_bench exports_bench hash_bench ldap_bench \
  registry_bench

table=$(mktemp)
ldap_out=$(mktemp)
ldap_loads=$(mktemp)
trap 'rm -f "$table" "$ldap_out" "$ldap_loads"' EXIT
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores"
  echo "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), Release build."
  echo "The registry stand-in's store lies on /dev/shm where there is one."
  echo "Targets: a lookup grows less than 2x from 10,000 to 1,000,000 objects; N threads give"
  echo "at least 0.8 x N one thread's throughput, and at 8 threads and at the most threads at"
  echo "least 0.85 of what as many processes give, whether the threads make their first calls"
  echo "at one instant (a barrier) or one after another; the LDAP store per call gives at"
  echo "least 0.9 of the best client's lookups on every shape, and a lookup in the big tree"
  echo "costs at most 1.1x the same lookup in the small one; the library adds at most 20% over the stand-ins' own cost of"
  echo "the same calls; the cache read costs at most 2x a prepared SQLite point query; the"
  echo "loader reads at least 1,000,000 objects per second on 1,000,000 objects and keeps at"
  echo "most 500 resident bytes per object; QMGetTemporaryHash costs at most 1.5x two MD5"
  echo "digests of its input."
  echo
  echo "How the figures are taken: each program runs its benchmarks with Google Benchmark's"
  echo "random interleaving, $repetitions repetitions of each (the loader 5), every repetition at"
  echo "least ${min_time} s long, in a shuffled order across all the benchmarks of the program."
  echo "A figure is the median of its repetitions; a ratio (growth, overhead, thread and"
  echo "process ratios, cache read against SQLite, MD5 and hash against OpenSSL, the LDAP"
  echo "store's cache against the naive store) divides two medians from the same run, whose"
  echo "repetitions took turns. Single-threaded calls are timed in the CPU time of their"
  echo "thread, so that being preempted does not lengthen them; threads, processes, the CPU"
  echo "loop and the LDAP lookups (which wait for the server) in real time. The thread ratio"
  echo "is throughput on N threads over N x one thread's; the process ratio the same for N"
  echo "worker processes, forked once with the directories loaded, each with its own registry"
  echo "connection; the machine's ceiling the same for a plain CPU loop on N threads."
  echo
  echo "**The machine was shared when these figures were taken** (other engineers were"
  echo "building and testing on it; load averages below): the absolute figures are noisy, and"
  echo "the ratios are what to read."
} > "$table"

# run_program NAME COMMAND...: runs one benchmark program and writes the
# load average at its start and at its end below its tables (the machine
# is shared: each figure is read beside the load it was taken under).
run_program() {
  local name=$1 before
  shift
  echo "=== bench: $name"
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  "$@"
  { echo; echo "Load average at the start of $name: $before; at its end: $(cut -d' ' -f1-3 /proc/loadavg)."; } >> "$table"
}

run_program loader_bench "$dir/bin/loader_bench" --qm_table="$table" "${loader[@]}" "$@"
# The registry under contention: a store held by another process for 60 s;
# its figures are times of single calls, not ratios.
run_program registry_bench "$dir/bin/registry_bench" --qm_table="$table" "$@"
for program in cache_bench exports_bench hash_bench; do
  run_program "$program" "$dir/bin/$program" --qm_table="$table" "${interleaved[@]}" "$@"
done

lookups='^(sample|generated|wide|org-1k|org-100k)/'
echo "=== bench: ldap_bench lookups (a private slapd)"
ldap_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$dir/bin/ldap_bench" "${interleaved[@]}" --benchmark_filter="$lookups" "$@" | tee "$ldap_out"
ldap_after=$(cut -d' ' -f1-3 /proc/loadavg)
# The loads of 10,000 groups take seconds an iteration and give no ratio:
# one repetition, in a run of their own (each iteration unloads everything).
echo "=== bench: ldap_bench loads (a private slapd)"
loads_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$dir/bin/ldap_bench" --benchmark_filter='^load/' --benchmark_repetitions=1 --benchmark_color=false "$@" |
  tee "$ldap_loads"
loads_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The same lookups on the other servers whose scripts this tree holds
# (each started in a folder of its own, stopped after its run).
other_servers=()
for server in ds389 samba-ad; do
  [ -f "scripts/$server.sh" ] || continue
  folder=$(mktemp -d)
  out="$folder/lookups.txt"
  echo "=== bench: ldap_bench lookups ($server)"
  if bash "scripts/$server.sh" start "$folder/server" > "$folder/start.log" 2>&1; then
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    if QM_TEST_SERVER_ENV="$folder/server/env" "$dir/bin/ldap_bench" "${interleaved[@]}" \
        --benchmark_filter="$lookups" "$@" | tee "$out"; then
      other_servers+=("$server" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(sed -n '/^lookups /,$p' "$out")")
    else
      other_servers+=("$server" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)" "(ldap_bench failed on this server)")
    fi
    bash "scripts/$server.sh" stop "$folder/server" > /dev/null 2>&1 || true
  else
    other_servers+=("$server" "" "" "(the server did not start: $(tail -n 1 "$folder/start.log"))")
  fi
  rm -rf "$folder"
done
{
  echo
  echo "### Lookups over the file store and over LDAP (ldap_bench, a private slapd)"
  echo
  echo "Each store runs in a process of its own, one after the other; within the LDAP"
  echo "process the runs' repetitions are interleaved, and every ratio divides two medians."
  echo "\`ldap\`: the store as it is (entries kept across calls while the server's"
  echo "contextCSN holds, so a lookup repeated without writes costs one round trip);"
  echo "\`ldap-per-call\`: its per-call cache alone (DirSimLdapSetCaching(2)), what every"
  echo "lookup costs after a write; \`ldap-naive\`: one search per read; \`best-client\`:"
  echo "the baseline, the fastest libldap client for the same answers (one connection,"
  echo "asynchronous, one (|(entryDN=...)...) search a wave asking only for qmPolicy,"
  echo "memberOf and qmName, each wave sent the moment the one before is in, the walk"
  echo "ended as soon as its answer is settled; see bench/ldap_bench.cpp and the notes"
  echo "below). Round trips and requests are counted by the store (DirSimLdapRoundTrips,"
  echo "DirSimLdapRequests) and by the best client; client CPU is the benchmark thread's,"
  echo "server CPU the server's threads' (/proc/PID/task/*/schedstat) over the run."
  echo "Shapes: the sample's WS1; generated: a workstation four containers deep with two"
  echo "groups (of about 40 members); wide: an object in 50 groups of about 410 members;"
  echo "org-1k and org-100k: the same organisation with 1,000 and 100,000 workstations"
  echo "(3,257 and 102,257 objects in the server), each workstation in 2 of 20 groups (of"
  echo "100 and 10,000 members), the measured objects four containers deep in all 20."
  echo "Load average at the start of the lookups: $ldap_before; at their end: $ldap_after."
  echo
  echo '```'
  sed -n '/^lookups /,$p' "$ldap_out"
  echo '```'
  echo
  for ((i = 0; i < ${#other_servers[@]}; i += 4)); do
    echo "### The same lookups on ${other_servers[i]} (ldap_bench, scripts/${other_servers[i]}.sh)"
    echo
    [ -z "${other_servers[i + 1]}" ] ||
      echo "Load average at the start: ${other_servers[i + 1]}; at the end: ${other_servers[i + 2]}."
    echo
    echo '```'
    echo "${other_servers[i + 3]}"
    echo '```'
    echo
  done
  echo "### LDAP store: loads (ldap_bench --benchmark_filter=^load/, one repetition)"
  echo
  echo "Load average at the start of the loads: $loads_before; at their end: $loads_after."
  echo
  echo '```'
  sed 's/\x1b\[[0-9;]*m//g' "$ldap_loads" | grep '^load/.*objects/s' || true
  echo '```'
  echo
  echo "Run time $(( ($(date +%s) - started) / 60 )) minutes. Load average before: $load_before;"
  echo "after: $(cut -d' ' -f1-3 /proc/loadavg)."
} >> "$table"

# What is written by hand below the marker (measurements that explain the
# figures) is kept from the page as it was.
marker='<!-- written by hand: scripts/bench.sh keeps everything below this line -->'
if grep -qxF "$marker" bench/RESULTS.md 2>/dev/null; then
  { echo; sed -n "\|^$marker\$|,\$p" bench/RESULTS.md; } >> "$table"
fi
cp "$table" bench/RESULTS.md
echo "=== bench: wrote bench/RESULTS.md"
