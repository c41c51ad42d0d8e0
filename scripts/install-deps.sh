#!/bin/sh
# Installs, on Debian 12 as root, everything needed to build and test the
# project: compilers and tools, libcurl headers, the host loops of the
# adapters (libuv, libevent 2, GLib, Boost.Asio, and the standalone Asio
# for the tests of async_send's cancellation), GoogleTest and Google
# Benchmark, the tools of the ABI, manual-page and Debian-package checks
# (abigail-tools, man-db, dpkg-dev), and the real servers the integration
# tests start themselves (nginx with the echo module, httpbin under
# gunicorn, nghttpx, tinyproxy, dante, openssl).
#
# The servers' packages would start system services on ports 80, 3000, 8888
# and 1080 while they install; a policy-rc.d that refuses every start is in
# place for the duration (and removed afterwards only if this script put it
# there).
# Safe to run again: when every package is present it changes nothing (set
# SKIFF_DEPS_REFRESH=1 to run apt-get update and install all the same).
. "$(dirname "$0")/lib/usage.sh"
no_arguments "$@"
set -eu

PACKAGES="
  build-essential cmake pkg-config ca-certificates curl
  libcurl4-openssl-dev libcurl4-doc libuv1-dev libevent-dev libglib2.0-dev libboost-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl libssl-dev nlohmann-json3-dev
  nginx libnginx-mod-http-echo
  python3 python3-httpbin python3-gunicorn
  nghttp2-proxy tinyproxy dante-server
  valgrind clang libclang-rt-14-dev clang-tidy clang-format
  procps iproute2 zstd python3-brotli
  libasio-dev abigail-tools man-db dpkg-dev
"

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it uses apt-get)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

POLICY=/usr/sbin/policy-rc.d
created_policy=no
cleanup() {
  if [ "$created_policy" = yes ]; then
    rm -f "$POLICY"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\n# Written by install-deps.sh while it installs: start no services.\nexit 101\n' >"$POLICY"
  chmod 755 "$POLICY"
  created_policy=yes
fi

missing=""
for pkg in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    "install ok installed") ;;
    *) missing="$missing $pkg" ;;
  esac
done

if [ -z "$missing" ] && [ "${SKIFF_DEPS_REFRESH:-0}" != 1 ]; then
  echo "install-deps.sh: all packages are installed"
  exit 0
fi

[ -n "$missing" ] || missing=$PACKAGES
echo "install-deps.sh: installing:" $missing
apt-get -o DPkg::Lock::Timeout=300 update -qq
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=300 install -y -qq $missing >/dev/null
echo "install-deps.sh: done"
