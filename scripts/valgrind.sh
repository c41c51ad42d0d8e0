#!/usr/bin/env bash
# Runs the integration and fault test executables of a build under valgrind
# memcheck: any memory error, or any definitely lost block, fails the run.
#
#   scripts/valgrind.sh [BUILD_DIR] [-- GTEST_ARGS...]
#
# BUILD_DIR defaults to build/rel inside the repository and must be a
# build without sanitizers.  The executables run side by side (VALGRIND_JOBS,
# default the number of cores); each one's valgrind report goes to
# BUILD_DIR/valgrind/<name>.log and its test output to <name>.out.  Only
# the test process itself is checked: the servers it starts (nginx, ...)
# are not traced, and the processes the fixtures fork (the guard that
# stops servers a crashed binary left, the children that exec commands)
# are silent.
# Suppressions: scripts/valgrind.supp (libcurl, OpenSSL, libuv and
# GoogleTest internals only, each one explained there).
. "$(dirname "$0")/lib/usage.sh"
positional=0
for arg in "$@"; do
  case $arg in
    --) break ;;
    -h|--help) usage; exit 0 ;;
    -*) unknown "$arg" ;;
    *) positional=$((positional + 1)); [ "$positional" -le 1 ] || unknown "$arg" ;;
  esac
done
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/rel"
if [ "$#" -gt 0 ] && [ "$1" != "--" ]; then
  build="$1"
  shift
fi
[ "${1:-}" = "--" ] && shift
gtest_args=("$@")

if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: valgrind is needed: apt-get install valgrind" >&2
  exit 2
fi
if grep -q "^SKIFF_SANITIZE[A-Z_]*:BOOL=ON" "$build/CMakeCache.txt" 2>/dev/null; then
  echo "valgrind.sh: $build is a sanitizer build; use a plain one" >&2
  exit 2
fi

mapfile -t executables < <(find "$build/tests/integration" "$build/tests/fault" -maxdepth 1 \
  -type f -perm -u+x -name 'skiff_*' 2>/dev/null | sort)
if [ "${#executables[@]}" -eq 0 ]; then
  echo "valgrind.sh: no test executables under $build/tests/{integration,fault}" >&2
  exit 2
fi

out="$build/valgrind"
mkdir -p "$out"
jobs="${VALGRIND_JOBS:-$(nproc)}"
start=$(date +%s)

run_one() {
  local exe="$1"
  local name
  name="$(basename "$exe")"
  if valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite \
      --track-origins=yes --num-callers=30 --trace-children=no --child-silent-after-fork=yes \
      --suppressions="$repo/scripts/valgrind.supp" --gen-suppressions=all \
      --log-file="$out/$name.log" \
      "$exe" "${gtest_args[@]}" >"$out/$name.out" 2>&1; then
    echo "ok      $name ($(grep -m1 -o 'ERROR SUMMARY: [0-9]* errors' "$out/$name.log"))"
  else
    echo "FAILED  $name: see $out/$name.log and $out/$name.out"
    python3 "$repo/scripts/lib/test_failures.py" --gtest "$out/$name.out" || true
    return 1
  fi
}
export -f run_one
export out repo
export gtest_args_string="${gtest_args[*]:-}"

failed=0
printf '%s\n' "${executables[@]}" | xargs -P "$jobs" -I{} bash -c 'gtest_args=($gtest_args_string); run_one "$1"' _ {} || failed=1

seconds=$(( $(date +%s) - start ))
if [ "$failed" -ne 0 ]; then
  echo "valgrind.sh: failures after ${seconds} s" >&2
  for log in "$out"/*.log; do
    if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
      echo "---- $log" >&2
      grep -E "^==[0-9]+== (Invalid|Conditional|Syscall|Mismatched|.*definitely lost)" "$log" | head -20 >&2 || true
    fi
  done
  exit 1
fi
echo "valgrind.sh: ${#executables[@]} executables clean under memcheck in ${seconds} s"
