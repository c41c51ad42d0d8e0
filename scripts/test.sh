#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine (as root):
# dependencies, the layout and clang-tidy checks, a normal and a sanitizer
# build with their ctest runs (and an install check), a static library
# build with its install check, a pass that runs the time-sensitive tests
# (ctest label timing) three times more, the integration suites under
# valgrind, the fuzz corpus replay with a short fuzzing run, the short
# soak, and the Windows cross build under wine.
#
#   bash scripts/test.sh            everything
#   SKIFF_TEST_PARTS="build asan" bash scripts/test.sh    a subset
#
# Parts: deps lint build static timing asan valgrind fuzz soak windows.
# Every build here treats compiler warnings as errors (SKIFF_WERROR).
. "$(dirname "$0")/lib/usage.sh"
no_arguments "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
parts=${SKIFF_TEST_PARTS:-"deps lint build static timing asan valgrind fuzz soak windows"}
jobs=${SKIFF_TEST_JOBS:-$(nproc)}
werror=(-DSKIFF_WERROR=ON)
step() { printf '\n=== %s ===\n' "$*"; }

# Each part's time is kept; the last line names the part that failed.
current=""
started=$SECONDS
part_started=$SECONDS
times=()
want() {
  [[ " $parts " == *" $1 "* ]] || return 1
  finish_part
  current=$1
  part_started=$SECONDS
}
finish_part() {
  [ -n "$current" ] && times+=("$(printf '  %-9s %5d s' "$current" $((SECONDS - part_started)))")
  current=""
}
report() {
  local status=$?
  local failed=$current
  finish_part
  printf '\n=== part times ===\n'
  printf '%s\n' "${times[@]}"
  printf '  %-9s %5d s\n' total $((SECONDS - started))
  if [ "$status" -ne 0 ]; then
    echo "test.sh: FAILED in part '${failed:-?}' (exit $status); parts asked for: $parts"
  else
    echo "test.sh: all parts passed: $parts"
  fi
}
trap report EXIT

if want deps; then
  step "dependencies"
  bash scripts/install-deps.sh
fi

if want lint; then
  step "layout (.clang-format), the gate and clang-tidy"
  bash scripts/format.sh
  bash scripts/gate-check.sh
  TIDY_JOBS="$jobs" bash scripts/tidy.sh
fi

# ctest in DIR; on failure, each failed test's name and assertion again
# at the end, where a reader of the console looks first.
ctest_dir() {
  local dir=$1
  shift
  local junit
  junit="$(cd "$dir" && pwd)/ctest-results.xml"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 --no-tests=error \
      --output-junit "$junit" "$@"; then
    printf '\n=== failed tests in %s ===\n' "$dir"
    python3 scripts/lib/test_failures.py --junit "$junit" || true
    return 1
  fi
}

if want build; then
  step "build and test (RelWithDebInfo)"
  cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}"
  cmake --build build/ci -j "$jobs"
  ctest_dir build/ci
  bash scripts/install-check.sh build/ci
fi

if want static; then
  step "static library: build, exported names, install check"
  cmake -S . -B build/ci-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIFF_STATIC=ON \
    -DSKIFF_BUILD_TESTS=OFF "${werror[@]}"
  cmake --build build/ci-static -j "$jobs"
  bash scripts/install-check.sh build/ci-static
fi

if want timing; then
  # A bound on time or rate that holds in one run but not in every run is
  # a fault: each of these tests runs three more times, all of them in
  # parallel, so that each runs on a busy machine.
  step "time-sensitive tests, three more runs (RelWithDebInfo)"
  cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}" > /dev/null
  cmake --build build/ci -j "$jobs"
  for round in 1 2 3; do
    ctest_dir build/ci -L timing
  done
fi

if want asan; then
  step "build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DSKIFF_SANITIZE_ADDRESS=ON \
    -DSKIFF_SANITIZE_UNDEFINED=ON "${werror[@]}"
  cmake --build build/ci-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest_dir build/ci-asan
fi

if want valgrind; then
  step "integration and fault suites under valgrind memcheck"
  cmake -S . -B build/ci "${werror[@]}" > /dev/null
  cmake --build build/ci -j "$jobs"
  # Under valgrind every thread shares one core: the test that runs all
  # faults at once with their one-second timings is left to the other
  # builds; each fault still runs here on its own.  The decompression
  # bombs too: they decode gigabytes against bounds of time and memory
  # that only a native run can keep (their code paths run here in the
  # other bounded-body tests).
  bash scripts/valgrind.sh "$(pwd)/build/ci" -- \
    --gtest_filter=-HostilePeerTest.AllFaultsAtOnce:Bombs/BombTest.*
fi

if want fuzz; then
  step "fuzzing: corpus replay and a bounded run per target"
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} FUZZ_BUILD_DIR="$(pwd)/build/fuzz" bash scripts/fuzz.sh
fi

if want soak; then
  step "short soak"
  SOAK_BUILD_DIR="$(pwd)/build/ci" bash scripts/soak.sh
fi

if want windows; then
  step "Windows DLL: cross build and tests under wine"
  bash scripts/windows-test.sh
fi

