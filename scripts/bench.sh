#!/bin/sh
# Builds the benchmark drivers in Release and runs every scenario against a
# local nginx on a free loopback port; prints the table and writes it to
# bench/RESULTS.md.  Arguments go to bench/run.py (--help lists them), e.g.
#   scripts/bench.sh --quick --out /tmp/quick.md   a smoke test of a minute
# The build directory is $SKIFF_BENCH_BUILD, by default build-bench here.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${SKIFF_BENCH_BUILD:-$ROOT/build-bench}
. "$ROOT/scripts/lib/usage.sh"

# The options are read before anything is installed, built or started:
# --help and a wrong option print the usage and stop here.
if ! command -v python3 >/dev/null 2>&1; then
  echo "bench: python3 is needed (apt-get install python3)" >&2
  exit 1
fi
for arg in "$@"; do
  case $arg in
    -h|--help)
      usage
      echo
      exec python3 "$ROOT/bench/run.py" --help ;;
  esac
done
python3 "$ROOT/bench/run.py" --check-args "$@"

# Debian packages the run needs; installed when missing and we are root.
NEED="cmake g++ pkg-config libcurl4-openssl-dev libuv1-dev libsoup-3.0-dev nginx
libnginx-mod-http-echo curl valgrind python3 openssl"
MISSING=""
for p in $NEED; do
  dpkg -s "$p" >/dev/null 2>&1 || MISSING="$MISSING $p"
done
if [ -n "$MISSING" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: missing Debian packages:$MISSING" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $MISSING
fi

# Only the drivers are built; the tests stay configured where GoogleTest is.
TESTS=ON
dpkg -s libgtest-dev >/dev/null 2>&1 || TESTS=OFF
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSKIFF_BUILD_TESTS=$TESTS >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target skiff_bench skiff_bench_soup >/dev/null

OUT="$ROOT/bench/RESULTS.md"
case " $* " in
  *" --out "*|*" --serve "*) exec /usr/bin/env python3 "$ROOT/bench/run.py" --build "$BUILD" "$@" ;;
esac
exec /usr/bin/env python3 "$ROOT/bench/run.py" --build "$BUILD" --out "$OUT" "$@"
