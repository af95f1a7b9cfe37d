#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ as libFuzzer programs (clang, with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer) in
# build/fuzz and runs each for a bounded time, all at once. Each target works
# on its own corpus in build/fuzz/corpus/<target>, seeded from
# fuzz/corpus/<target> and kept between runs, so longer and repeated runs
# build on each other. Fails if any target finds a crash, a leak, a
# sanitizer report or a timeout; the input is kept in build/fuzz/crashes/.
#   scripts/fuzz.sh [-t SECONDS] [-m] [TARGET...]
#     -t SECONDS  time per target (default 60)
#     -m          afterwards merge each working corpus into fuzz/corpus/<target>,
#                 keeping only inputs that add coverage, for committing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
merge=0
while getopts "t:m" opt; do
  case $opt in
  t) seconds=$OPTARG ;;
  m) merge=1 ;;
  *) echo "usage: scripts/fuzz.sh [-t SECONDS] [-m] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed (scripts/deps.sh installs it); no fuzzing done" >&2
  exit 1
fi
build=$root/build/fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKELTO_FUZZ=ON -DKELTO_BUILD_TESTS=OFF \
  -DKELTO_SANITIZE=address,undefined >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets <"$build/fuzz/targets.txt" # those this build has
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/logs" "$build/crashes"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  (cd "$build/crashes/$t" &&
    exec "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" \
      "$build/corpus/$t" "$root/fuzz/corpus/$t") >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    result=ok
  else
    result="FAILED (see $build/logs/$t.log)"
    status=1
    grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error' "$build/logs/$t.log" | head -5 >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  echo "fuzz $t: ${runs:-?} executions in ${seconds}s, working corpus $corpus inputs: $result"
done

if [ $merge -eq 1 ] && [ $status -eq 0 ]; then
  for t in "${targets[@]}"; do
    mkdir -p "$build/merged/$t"
    rm -f "$build/merged/$t"/*
    "$build/bin/fuzz_$t" -merge=1 "$build/merged/$t" "$root/fuzz/corpus/$t" "$build/corpus/$t" \
      >"$build/logs/$t.merge.log" 2>&1
    cp -n "$build/merged/$t"/* "$root/fuzz/corpus/$t"/ 2>/dev/null || true
    echo "fuzz $t: seed corpus now $(find "$root/fuzz/corpus/$t" -type f | wc -l) inputs"
  done
fi
exit $status
