#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds every example against
# it, once through pkg-config and once through the CMake package (each
# consumer names one adapter only), then runs each build of each example,
# and checks that every export has its manual page (scripts/man-check.sh).
# A static libskiff (SKIFF_STATIC) is checked the same way.  For a shared
# build it then compares the ABI with the release's (scripts/abi-check.sh)
# and builds, installs, uses and removes the Debian packages
# (scripts/package-check.sh, into BUILD_DIR-deb; as root;
# SKIFF_SKIP_PACKAGES=1 leaves that out, saying so).
#   bash scripts/install-check.sh BUILD_DIR
. "$(dirname "$0")/lib/usage.sh"
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) unknown "$1" ;;
esac
if [ "$#" -ne 1 ]; then
  usage >&2
  exit 2
fi
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
prefix=$(mktemp -d /tmp/skiff-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
pc=$(dirname "$(find "$prefix" -name skiff.pc | head -n1)")
export PKG_CONFIG_PATH="$pc"
lib=$(find "$prefix" -name 'libskiff.so.*.*' | head -n1)
if [ -n "$lib" ]; then
  kind=shared
  defined() { nm -D --defined-only "$lib" | awk '{print $3}'; }
else
  lib=$(find "$prefix" -name libskiff.a | head -n1)
  [ -n "$lib" ] || { echo "install-check: no libskiff installed" >&2; exit 1; }
  kind=static
  defined() { nm -g --defined-only "$lib" | awk 'NF == 3 {print $3}'; }
fi

# name  source  pkg-config module  compiler
consumers="
fetch       fetch.c        skiff_uv    cc
fetch_cpp   fetch_cpp.cpp  skiff_uv    c++
fetch_event fetch_event.c  skiff_event cc
fetch_glib  fetch_glib.c   skiff_glib  cc
fetch_asio  fetch_asio.cpp skiff_asio  c++
"
built=""
while read -r name source module compiler; do
  [ -n "$name" ] || continue
  if [ ! -e "$pc/$module.pc" ]; then
    echo "install-check: $module not installed (its loop was not found): $name skipped"
    continue
  fi
  std=-std=gnu11
  [ "$compiler" = c++ ] && std=-std=c++17
  # shellcheck disable=SC2046
  $compiler $std -Wall -Wextra -Werror -o "$prefix/$name-pc" "examples/$source" \
    $(pkg-config --cflags --libs "$module")
  built="$built $name"
done <<< "$consumers"

cmake -S tests/install -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/consumer" > /dev/null

# Only the Skiff_ functions leave the library, and every one the header
# declares does.
others=$(defined | grep -v -E '^(Skiff_|SKIFF_1$)' || true)
if [ -n "$others" ]; then
  echo "install-check: unexpected exports: $others" >&2
  exit 1
fi
declared=$(grep -o 'SKIFF_CALL Skiff_[A-Za-z0-9_]*(' include/skiff.h | sed 's/SKIFF_CALL \(.*\)(/\1/' | sort)
missing=$(comm -23 <(echo "$declared") <(defined | sed 's/@.*//' | sort))
if [ -n "$missing" ]; then
  echo "install-check: declared but not exported: $missing" >&2
  exit 1
fi
# Each program loads and runs against the installed libraries (no URL:
# nothing to fetch, exit 0).
for name in $built; do
  for program in "$prefix/$name-pc" "$prefix/consumer/$name"; do
    LD_LIBRARY_PATH=$(dirname "$lib") "$program"
  done
done
echo "install-check: headers, $kind libraries, pkg-config and CMake package work for$built ($(defined | grep -c '^Skiff_') exports)"

# A manual page for every export and adapter entry point.
mapfile -t documented < <(find "$prefix" \( -name 'libskiff*.so.[0-9]' -o -name libskiff.a \
  -o -name skiff_asio.hpp -o -path '*/bin/skiff' \) | sort)
bash scripts/man-check.sh "$prefix/share/man" "${documented[@]}"

if [ "$kind" = shared ]; then
  bash scripts/abi-check.sh "$build"
  if [ "${SKIFF_SKIP_PACKAGES:-0}" = 1 ]; then
    echo "install-check: Debian packages not checked (SKIFF_SKIP_PACKAGES=1)"
  else
    bash scripts/package-check.sh "${build%/}-deb"
  fi
fi
