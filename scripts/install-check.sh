#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds the example against it,
# once through pkg-config and once through the CMake package.
#   bash scripts/install-check.sh BUILD_DIR
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
unknown() { echo "$(basename "$0"): unknown argument: $1" >&2; usage >&2; exit 2; }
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
cc -std=gnu11 -Wall -Wextra -Werror -o "$prefix/fetch-pc" examples/fetch.c \
   $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs skiff_uv skiff)
cmake -S tests/install -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/consumer" > /dev/null
# Only the Skiff_ functions leave the library.
lib=$(find "$prefix" -name 'libskiff.so.*.*' | head -n1)
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(Skiff_|SKIFF_1$)' || true)
if [ -n "$others" ]; then
  echo "install-check: unexpected exports: $others" >&2
  exit 1
fi
# The program loads and runs against the installed libraries.
LD_LIBRARY_PATH=$(dirname "$lib") "$prefix/fetch-pc"
echo "install-check: headers, libraries, pkg-config and CMake package work ($(nm -D --defined-only "$lib" | grep -c ' T Skiff_') exports)"
