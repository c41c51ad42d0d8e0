#!/usr/bin/env bash
# Compares the public ABI of the shared libraries of a build (libskiff.so.1
# and each adapter library) with the ABI descriptions kept in tests/abi/,
# and fails on any change that is not an addition: a removed or changed
# function, a changed type of a public record or callback, a changed
# size or layout.  Added functions pass.  Records the library allocates
# itself, or fills up to a size the caller passes, may grow at their end
# (tests/abi/skiff.abignore says which).
#
#   bash scripts/abi-check.sh BUILD_DIR            compare
#   bash scripts/abi-check.sh --update BUILD_DIR   write tests/abi/ anew
#
# BUILD_DIR must be a shared-library build with debug information
# (RelWithDebInfo or Debug) of this checkout: the descriptions are read
# from its DWARF with abidw, restricted to the types and functions of
# include/ that the libraries export.  --update is for a release of a new
# major version only: within one major version the descriptions stay
# those of its first release.  Needs abigail-tools.
. "$(dirname "$0")/lib/usage.sh"
update=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --update) update=1; shift ;;
  -*) unknown "$1" ;;
esac
if [ "$#" -ne 1 ]; then
  usage >&2
  exit 2
fi
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
baseline=$repo/tests/abi
for tool in abidw abidiff; do
  command -v "$tool" > /dev/null ||
    { echo "abi-check: $tool is needed: apt-get install abigail-tools" >&2; exit 2; }
done
work=$build/abi
mkdir -p "$work"

# Writes the ABI description of one library: its exported functions and
# the types of include/ they reach.
describe() {
  abidw --headers-dir "$repo/include" --drop-private-types --exported-interfaces-only \
    --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --out-file "$2" "$1"
}

# The libraries: libskiff and every shared adapter the build made.
mapfile -t libraries < <(find "$build/src" -name 'libskiff*.so.[0-9]*' -type l \
  ! -name '*.so.*.*' | sort)
if [ "${#libraries[@]}" -eq 0 ]; then
  echo "abi-check: no shared libskiff in $build (a static build has no ABI to compare)" >&2
  exit 2
fi
for lib in "${libraries[@]}"; do
  # (grep reads all: with -q, an early exit would fail readelf under pipefail)
  if ! readelf -S "$lib" | grep '\.debug_info' > /dev/null; then
    echo "abi-check: $lib has no debug information: build with RelWithDebInfo or Debug" >&2
    exit 2
  fi
done

if [ "$update" = 1 ]; then
  mkdir -p "$baseline"
  for lib in "${libraries[@]}"; do
    describe "$lib" "$baseline/$(basename "$lib").abi"
    echo "abi-check: wrote tests/abi/$(basename "$lib").abi"
  done
  exit 0
fi

status=0
compared=""
for lib in "${libraries[@]}"; do
  name=$(basename "$lib")
  old=$baseline/$name.abi
  if [ ! -e "$old" ]; then
    echo "abi-check: $name has no description in tests/abi/ (a new library): not compared"
    continue
  fi
  describe "$lib" "$work/$name.abi"
  # Added functions are reported but are no break; anything else that
  # abidiff still reports after the suppressions is one.
  report=$work/$name.diff
  rc=0
  abidiff --no-added-syms --suppressions "$baseline/skiff.abignore" \
    "$old" "$work/$name.abi" > "$report" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    if [ $((rc & 3)) -ne 0 ]; then
      echo "abi-check: abidiff could not compare $name (status $rc):" >&2
    else
      echo "abi-check: the ABI of $name changed incompatibly since its release:" >&2
    fi
    sed 's/^/  /' "$report" >&2
    status=1
  fi
  compared="$compared $name"
done
# A library of the release that this build lacks (an adapter whose loop
# was not found) is named, not failed: the build simply has no such ABI.
for old in "$baseline"/*.abi; do
  name=$(basename "$old" .abi)
  case " $compared " in
    *" $name "*) ;;
    *) echo "abi-check: $name not built here: not compared" ;;
  esac
done
[ "$status" -eq 0 ] || exit 1
echo "abi-check: ABI of$compared kept (compared with tests/abi/)"
