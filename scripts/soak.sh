#!/usr/bin/env bash
# The soak of the library against a local nginx (tests/soak/soak.cpp).
#
#   scripts/soak.sh          # short: 20,000 requests at 200 in flight, about 60 s
#   scripts/soak.sh --full   # long: 200,000 requests at 500 in flight, about 4 to 5 minutes
#   scripts/soak.sh [--full] -- --seed 7     # extra options for the program
#
# It builds the skiff_soak target in SOAK_BUILD_DIR (default build/rel
# inside the repository; configured there first when missing) and exits
# with the program's status: non-zero when a request was lost, delivered
# twice or with wrong bytes, a registration was left behind, or resident
# memory grew by 5% or more after the warm-up.
. "$(dirname "$0")/lib/usage.sh"
for arg in "$@"; do
  case $arg in
    --) break ;;
    -h|--help) usage; exit 0 ;;
    --full) ;;
    *) unknown "$arg" ;;
  esac
done
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SOAK_BUILD_DIR:-$repo/build/rel}"
args=(--requests 20000 --inflight 200 --timeout 300 --rss-growth-percent 5)
if [ "${1:-}" = "--full" ]; then
  args=(--requests 200000 --inflight 500 --timeout 1800 --rss-growth-percent 5)
  shift
fi
if [ "${1:-}" = "--" ]; then
  shift
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target skiff_soak -j "$(nproc)" >/dev/null
# More sockets than the default limit may be open at the full size.
ulimit -n 8192 2>/dev/null || true
exec "$build/tests/soak/skiff_soak" "${args[@]}" "$@"
