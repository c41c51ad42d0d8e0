#!/usr/bin/env bash
# Builds the Debian packages (CPack) into BUILD_DIR, installs them on this
# machine with apt-get, and checks them as a user would: the shared-library
# cache knows libskiff.so.1, one C and one C++ program build with
# pkg-config alone and run without LD_LIBRARY_PATH, the skiff command
# runs, and every export has its manual page.  Then it removes the
# packages again (also after a failure) and checks that nothing of them
# is left.  Debian, as root; refuses to start while a package of the same
# name is installed, and waits while another checkout's check runs.
#
#   bash scripts/package-check.sh BUILD_DIR     e.g. build/ci-deb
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
repo=$(pwd)
build=$1
say() { echo "package-check: $*"; }
fail() { echo "package-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "package-check: run as root (it installs packages)" >&2; exit 2; }
for tool in dpkg dpkg-deb apt-get cpack pkg-config man; do
  command -v "$tool" > /dev/null || { echo "package-check: $tool is needed" >&2; exit 2; }
done

# The packages are installed machine-wide: checks of other checkouts on
# this machine wait for this one (and this one for them).
lock=/var/lock/skiff-package-check.lock
exec 8>"$lock"
if ! flock -n 8; then
  say "waiting for another package check on this machine ($lock)"
  flock 8
fi

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSKIFF_BUILD_TESTS=OFF -DSKIFF_WERROR=ON > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "${SKIFF_TEST_JOBS:-$(nproc)}" > /dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
mapfile -t debs < <(find "$build" -maxdepth 1 -name '*.deb' | sort)
[ "${#debs[@]}" -gt 0 ] || fail "cpack made no package"
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
say "built ${packages[*]}"
for expected in "libskiff$(sed -n 's/^#define SKIFF_VERSION_MAJOR \([0-9]*\).*/\1/p' include/skiff.h)" \
  libskiff-dev; do
  [[ " ${packages[*]} " == *" $expected "* ]] || fail "no package $expected"
done

installed() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
  awk '$1 != "not-installed" {print $2}'; }
already=$(installed || true)
[ -z "$already" ] || fail "already installed, remove them first: $already"

# Every file the packages own, to check that the removal leaves none.
owned=$build/package-files.txt
for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done |
  awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}' | sort -u > "$owned"

remove() {
  dpkg --purge "${packages[@]}" > "$build/purge.log" 2>&1 || cat "$build/purge.log" >&2
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
  --no-install-recommends "${debs[@]/#/$repo/}" > "$build/install.log" 2>&1 ||
  { cat "$build/install.log" >&2; fail "apt-get install failed"; }

# grep reads everything (no -q): an early exit would fail the pipeline.
ldconfig -p | grep 'libskiff\.so\.1 ' > /dev/null || fail "libskiff.so.1 is not in the shared-library cache"
consumers=$build/consumers
rm -rf "$consumers"
mkdir -p "$consumers"
unset PKG_CONFIG_PATH LD_LIBRARY_PATH
# shellcheck disable=SC2046
cc -std=gnu11 -Wall -Wextra -Werror -o "$consumers/fetch" examples/fetch.c \
  $(pkg-config --cflags --libs skiff_uv skiff)
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$consumers/fetch_cpp" examples/fetch_cpp.cpp \
  $(pkg-config --cflags --libs skiff_uv skiff)
for program in "$consumers/fetch" "$consumers/fetch_cpp"; do
  ldd "$program" | grep -E 'libskiff\.so\.1 => (/usr)?/lib/' > /dev/null ||
    fail "$(basename "$program") does not load the packaged libskiff: $(ldd "$program" | grep skiff)"
  # No URL: initialise, run the loop until it is idle, shut down, exit 0.
  "$program" || fail "$(basename "$program") failed against the packages"
done
[ -x /usr/bin/skiff ] && { /usr/bin/skiff --version > /dev/null || fail "skiff --version failed"; }
libs=(/usr/lib/*/libskiff*.so.1)
headers=()
[ -e /usr/include/skiff_asio.hpp ] && headers+=(/usr/include/skiff_asio.hpp)
tool=()
[ -x /usr/bin/skiff ] && tool+=(/usr/bin/skiff)
bash scripts/man-check.sh /usr/share/man "${libs[@]}" "${headers[@]}" "${tool[@]}"

trap - EXIT
dpkg --purge "${packages[@]}" > "$build/purge.log" 2>&1 || { cat "$build/purge.log" >&2; fail "removal failed"; }
left=$(installed || true)
[ -z "$left" ] || fail "still installed after removal: $left"
while read -r file; do
  [ ! -e "$file" ] && [ ! -L "$file" ] || fail "left behind by the removal: $file"
done < "$owned"
! ldconfig -p | grep 'libskiff' > /dev/null || fail "the shared-library cache still names libskiff"
say "${#packages[@]} packages installed, used and removed cleanly"
