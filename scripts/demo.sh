#!/usr/bin/env bash
# The Skiff demo: builds the project, serves a generated set of files from a
# local nginx on a free loopback port, downloads them all with the skiff
# command (a few at a time, under one shared rate limit, with live progress
# on a terminal), checks every file by size and SHA-256, prints the summary
# and stops nginx.  Nothing is left running or on disk afterwards, also on
# failure or Ctrl-C.
#
#   scripts/demo.sh [BUILD_DIR]        (default: build-demo/ in the repository)
#
# Settings (environment): DEMO_RATE (default 16M, bytes per second with
# k/M/G), DEMO_PARALLEL (default 4), DEMO_KEEP=1 keeps the work directory.
# Meant for Debian 12 as root: scripts/install-deps.sh installs what is
# missing.
. "$(dirname "$0")/lib/usage.sh"
for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) unknown "$arg" ;;
  esac
done
[ "$#" -le 1 ] || unknown "$2"
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-demo}
RATE=${DEMO_RATE:-16M}
PARALLEL=${DEMO_PARALLEL:-4}
# 50 + 80 + 120 + 200 MiB at 16 MiB/s: about 28 seconds, plus small files.
BIG_MIB=(50 80 120 200)
SMALL_COUNT=40

say() { printf '\n== %s\n' "$*"; }
die() { printf 'demo.sh: %s\n' "$*" >&2; exit 1; }

WORK=""
NGINX_PID=""
cleanup() {
  local status=$?
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    # Still there: the master and its workers (its own process group, as
    # nginx runs as a daemon) go at once.
    if kill -0 "$NGINX_PID" 2>/dev/null; then
      kill -KILL -- "-$NGINX_PID" 2>/dev/null || kill -KILL "$NGINX_PID" 2>/dev/null || true
    fi
    echo "nginx stopped"
  fi
  if [ -n "$WORK" ] && [ -d "$WORK" ]; then
    if [ "${DEMO_KEEP:-0}" = 1 ]; then
      echo "work directory kept: $WORK"
    else
      rm -rf "$WORK"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- 1. what the demo needs --------------------------------------------------
have_everything() {
  command -v cmake >/dev/null && command -v c++ >/dev/null && command -v nginx >/dev/null &&
    command -v openssl >/dev/null && command -v sha256sum >/dev/null &&
    pkg-config --exists libcurl libuv 2>/dev/null
}
if ! have_everything; then
  say "Installing packages"
  [ "$(id -u)" -eq 0 ] || die "packages are missing and only root can install them"
  if [ -f "$ROOT/scripts/install-deps.sh" ]; then
    sh "$ROOT/scripts/install-deps.sh"
  else
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends build-essential cmake pkg-config \
      libcurl4-openssl-dev libuv1-dev nginx openssl ca-certificates procps
  fi
  have_everything || die "some packages are still missing"
fi
NGINX_BIN=$(command -v nginx)

# --- 2. build --------------------------------------------------------------
say "Building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSKIFF_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target skiff_cli
SKIFF="$BUILD/tools/skiff/skiff"
[ -x "$SKIFF" ] || die "the build made no $SKIFF"

# --- 3. files to serve -------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/skiff-demo.XXXXXX")
mkdir -p "$WORK/html" "$WORK/logs" "$WORK/tmp" "$WORK/downloads"
say "Generating files in $WORK/html"
# AES-CTR over zeros: fast, and the same bytes on every machine for a name.
generate() {  # generate FILE BYTES SEED
  (openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$3")" -iv 0 </dev/zero 2>/dev/null ||
    true) | head -c "$2" >"$1"
}
NAMES=()
for i in "${!BIG_MIB[@]}"; do
  name="big-$((i + 1))-${BIG_MIB[$i]}MiB.bin"
  generate "$WORK/html/$name" $((BIG_MIB[i] * 1024 * 1024)) $((i + 1))
  NAMES+=("$name")
done
for i in $(seq 1 "$SMALL_COUNT"); do
  name=$(printf 'small-%02d.bin' "$i")
  generate "$WORK/html/$name" $((i * 1531 + 17)) $((100 + i))
  NAMES+=("$name")
done
(cd "$WORK/html" && for n in "${NAMES[@]}"; do
  printf '%s %s\n' "$(stat -c %s "$n")" "$(sha256sum "$n" | cut -d' ' -f1)  $n"
done) >"$WORK/manifest"
TOTAL=$(awk '{s += $1} END {print s}' "$WORK/manifest")
echo "${#NAMES[@]} files, $((TOTAL / 1024 / 1024)) MiB in all (sizes and SHA-256 in $WORK/manifest)"

# --- 4. nginx on a free loopback port ----------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_nginx() {
  local port=$1
  {
    echo "worker_processes 2;"
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "pid $WORK/nginx.pid;"
    echo "error_log $WORK/logs/error.log;"
    echo "events { worker_connections 512; }"
    echo "http {"
    echo "  access_log off;"
    echo "  sendfile on;"
    echo "  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp;"
    echo "  fastcgi_temp_path $WORK/tmp; uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;"
    echo "  server { listen 127.0.0.1:$port; root $WORK/html; }"
    echo "}"
  } >"$WORK/nginx.conf"
  rm -f "$WORK/nginx.pid"
  "$NGINX_BIN" -p "$WORK" -e "$WORK/logs/error.log" -c "$WORK/nginx.conf" 2>>"$WORK/logs/start.log" ||
    return 1
  for _ in $(seq 50); do
    if [ -s "$WORK/nginx.pid" ] && ! port_free "$port"; then
      NGINX_PID=$(cat "$WORK/nginx.pid")
      return 0
    fi
    sleep 0.1
  done
  return 1
}
PORT=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  port_free "$candidate" || continue
  if start_nginx "$candidate"; then
    PORT=$candidate
    break
  fi
done
[ -n "$PORT" ] || die "nginx did not start: $(tail -n 5 "$WORK/logs/error.log" "$WORK/logs/start.log" 2>/dev/null)"
say "nginx (pid $NGINX_PID) serves http://127.0.0.1:$PORT/"

# --- 5. the download ---------------------------------------------------------
URLS=()
for n in "${NAMES[@]}"; do URLS+=("http://127.0.0.1:$PORT/$n"); done
say "skiff --parallel-max $PARALLEL --limit-rate $RATE --output-dir $WORK/downloads (${#URLS[@]} URLs)"
start=$(date +%s.%N)
set +e
"$SKIFF" --parallel-max "$PARALLEL" --limit-rate "$RATE" --output-dir "$WORK/downloads" "${URLS[@]}"
status=$?
set -e
end=$(date +%s.%N)
if [ "$status" -eq 130 ]; then echo "demo.sh: interrupted" >&2; exit 130; fi
[ "$status" -eq 0 ] || die "skiff reported failures (exit status $status)"
echo "skiff took $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}') s:" \
  "$(awk -v a="$start" -v b="$end" -v t="$TOTAL" 'BEGIN {printf "%.1f", t / (b - a) / 1048576}') MiB/s" \
  "on average for a limit of $RATE/s"

# --- 6. check every file -----------------------------------------------------
say "Verifying sizes and SHA-256"
bad=0
while read -r size sum name; do
  got="$WORK/downloads/$name"
  if [ ! -f "$got" ]; then
    echo "MISSING  $name"; bad=$((bad + 1)); continue
  fi
  got_size=$(stat -c %s "$got")
  got_sum=$(sha256sum "$got" | cut -d' ' -f1)
  if [ "$got_size" != "$size" ] || [ "$got_sum" != "$sum" ]; then
    echo "MISMATCH $name: $got_size bytes, sha256 $got_sum (expected $size, $sum)"
    bad=$((bad + 1))
  fi
done <"$WORK/manifest"
[ "$bad" -eq 0 ] || die "$bad of ${#NAMES[@]} files are wrong"
echo "all ${#NAMES[@]} files match their size and SHA-256"
