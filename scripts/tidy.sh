#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the library's sources
# (src/, the adapters included) with the flags of their build, and exits
# non-zero on any finding.
#
#   bash scripts/tidy.sh                     every source of src/ this platform builds
#   bash scripts/tidy.sh src/core/pollloop.cpp   the named files
#
# The flags come from compile_commands.json of a build folder, configured
# (not built) by this script: TIDY_BUILD_DIR (default build/tidy).  TIDY_JOBS files are
# checked at once (default: the number of cores).
. "$(dirname "$0")/lib/usage.sh"
for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) unknown "$arg" ;;
  esac
done
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TIDY_BUILD_DIR:-$repo/build/tidy}
jobs=${TIDY_JOBS:-$(nproc)}
tidy=${CLANG_TIDY:-clang-tidy}
command -v "$tidy" >/dev/null || { echo "tidy.sh: $tidy is needed: apt-get install clang-tidy" >&2; exit 2; }

# Configured each time (a second or so), so that new sources are in it.
cmake -S "$repo" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DSKIFF_BUILD_TESTS=OFF -DSKIFF_BUILD_TOOLS=OFF >/dev/null

files=()
if [ "$#" -gt 0 ]; then
  for f in "$@"; do
    files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
  done
else
  # The sources this platform builds: those the compile database holds.
  while IFS= read -r f; do
    if grep -qF "\"file\": \"$f\"" "$build/compile_commands.json"; then
      files+=("$f")
    fi
  done < <(find "$repo/src" -name '*.cpp' | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "tidy.sh: no sources to check" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export tidy build out
check() {
  local log
  log="$out/$(echo "$1" | tr '/' '_').log"
  if ! "$tidy" -p "$build" --quiet "$1" >"$log" 2>&1; then
    cat "$log"
    return 1
  fi
}
export -f check
if printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c 'check "$1"' _ {}; then
  echo "tidy.sh: ${#files[@]} files clean"
else
  echo "tidy.sh: findings above" >&2
  exit 1
fi
