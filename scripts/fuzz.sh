#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, replays the committed
# corpus (fuzz/corpus/<target>/), then fuzzes each target for a bounded time.
# Exits non-zero when any input crashes a target or breaks a property.
#
#   scripts/fuzz.sh                  # 60 s per target, all targets at once
#   FUZZ_SECONDS=600 scripts/fuzz.sh # longer
#   scripts/fuzz.sh fuzz_trace_mask  # only the named targets
#
# Environment: FUZZ_SECONDS (default 60), FUZZ_BUILD_DIR (default
# build/fuzz inside the repository), FUZZ_JOBS (targets fuzzed at once,
# default: all).  New inputs go to $FUZZ_BUILD_DIR/corpus/<target>, crash
# inputs to $FUZZ_BUILD_DIR/artifacts/; the committed corpus is only read.
. "$(dirname "$0")/lib/usage.sh"
for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) unknown "$arg" ;;
  esac
  [ -f "$(dirname "$0")/../fuzz/$arg.cpp" ] || unknown "$arg (no such target in fuzz/)"
done
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz.sh: clang with libFuzzer is needed: apt-get install clang libclang-rt-14-dev" >&2
  exit 2
fi

# A folder configured from another source tree (fuzz/ was once a project
# of its own) starts afresh.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKIFF_BUILD_FUZZERS=ON -DSKIFF_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$repo"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
mkdir -p "$build/artifacts" "$build/logs"

# 1. Replay: every committed input once.
for t in "${targets[@]}"; do
  corpus="$repo/fuzz/corpus/$t"
  if [ -d "$corpus" ] && [ -n "$(ls -A "$corpus")" ]; then
    echo "== replay $t ($(ls "$corpus" | wc -l) inputs)"
    "$build/$t" -runs=0 "$corpus" >"$build/logs/$t.replay.log" 2>&1 || {
      tail -40 "$build/logs/$t.replay.log" >&2
      echo "fuzz.sh: $t fails on its committed corpus" >&2
      exit 1
    }
  else
    echo "== replay $t: no committed corpus"
  fi
done

# 2. Fuzz, bounded in time (and in memory and per-input time).
jobs="${FUZZ_JOBS:-${#targets[@]}}"
failed=()
pids=()
names=()
run_one() {
  local t="$1"
  mkdir -p "$build/corpus/$t"
  local seeds=()
  [ -d "$repo/fuzz/corpus/$t" ] && seeds=("$repo/fuzz/corpus/$t")
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "${seeds[@]}" \
    >"$build/logs/$t.fuzz.log" 2>&1
}
wait_one() {
  local i="$1"
  if wait "${pids[$i]}"; then
    echo "== $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$build/logs/${names[$i]}.fuzz.log" || true): ${names[$i]}"
  else
    failed+=("${names[$i]}")
    echo "== ${names[$i]} FAILED:" >&2
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$build/logs/${names[$i]}.fuzz.log" >&2 || tail -30 "$build/logs/${names[$i]}.fuzz.log" >&2
  fi
}
echo "== fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at a time"
next=0
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=("$!")
  names+=("$t")
  if [ $(( ${#pids[@]} - next )) -ge "$jobs" ]; then
    wait_one "$next"
    next=$((next + 1))
  fi
done
while [ "$next" -lt "${#pids[@]}" ]; do
  wait_one "$next"
  next=$((next + 1))
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: crashes in: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz.sh: no crash in ${#targets[@]} targets"
