#!/bin/bash
# Builds a static libcurl for 32-bit Windows (i686-w64-mingw32) from
# Debian's own curl source package: Schannel TLS, HTTP and HTTPS only, no
# optional dependencies.  Progress goes to standard error; the last line
# on standard output is the install prefix, which holds include/curl/,
# lib/libcurl.a and lib/cmake/CURL/.
#
#   prefix=$(scripts/build-curl-mingw.sh)
#
# The cache: $SKIFF_MINGW_CACHE (default /var/cache/skiff-mingw) holds one
# folder per build, curl-<version>-<key>, where the key is a hash of
# everything the build depends on (source version, options, compiler).  A
# folder counts only once its built.stamp exists, and is never changed
# after that, so checkouts side by side share it safely; a build takes the
# folder's lock (<folder>.lock, flock), so two runs at once build it once
# and the second waits for the first.  Older folders are left in place
# (remove them by hand).
#
# What it changes on the system, as root: apt-get installs dpkg-dev, cmake,
# make, g++-mingw-w64-i686 and mingw-w64-tools where missing; it writes
# /etc/apt/sources.list.d/skiff-deb-src.sources (deb-src twins of the
# configured bookworm entries) and runs apt-get update; it fills the cache.
#
# Environment: SKIFF_MINGW_CACHE, SKIFF_MINGW_JOBS (parallel compile jobs,
# default the number of cores).
. "$(dirname "$0")/lib/usage.sh"
no_arguments "$@"
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
cache=${SKIFF_MINGW_CACHE:-/var/cache/skiff-mingw}
toolchain=$repo/cmake/toolchain-mingw32.cmake
jobs=${SKIFF_MINGW_JOBS:-$(nproc 2>/dev/null || echo 2)}
srclist=/etc/apt/sources.list.d/skiff-deb-src.sources

log() { echo "build-curl-mingw: $*" >&2; }
die() { log "error: $*"; exit 1; }

# The configuration of the build; a cached library made with other
# options is rebuilt.
curl_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DCURL_USE_SCHANNEL=ON
  -DCURL_USE_OPENSSL=OFF
  -DCURL_USE_MBEDTLS=OFF
  -DCURL_USE_WOLFSSL=OFF
  -DCURL_USE_BEARSSL=OFF
  -DCURL_USE_NSS=OFF
  -DCURL_CA_BUNDLE=none
  -DCURL_CA_PATH=none
  -DHTTP_ONLY=ON
  -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON
  -DCURL_ZLIB=OFF
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_GSSAPI=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_NGTCP2=OFF
  -DUSE_QUICHE=OFF
  -DUSE_MSH3=OFF
  -DUSE_LIBIDN2=OFF
  -DUSE_WIN32_IDN=OFF
  -DUSE_LIBRTMP=OFF
  # The resolver runs on Windows threads.  Told that threads need no
  # library, the build links no winpthread (-lpthread) into its users.
  -DENABLE_THREADED_RESOLVER=ON
  -DCMAKE_HAVE_LIBC_PTHREAD=ON
)
recipe_version=3

apt_install() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2; then
    apt-get update >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2
  fi
}

# Writes a deb-src twin of every bookworm entry of the binary sources,
# same mirror hosts and suites, in a file of its own.  Both the one-line
# format (sources.list, *.list) and deb822 (*.sources) are read.
write_deb_src_entry() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$srclist" ] && files+=("$f")
  done
  local out=""
  for f in "${files[@]}"; do
    case $f in
      *.sources)
        out+=$(awk '
          function flush() {
            if (types ~ /(^| )deb( |$)/ && uris != "" && suites ~ /bookworm/) {
              printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
              if (signed != "") printf "Signed-By: %s\n", signed
              printf "\n"
            }
            types = uris = suites = comps = signed = ""; enabled = 1
          }
          BEGIN { enabled = 1 }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { if (enabled) flush(); else { types = uris = suites = comps = signed = ""; enabled = 1 }; next }
          {
            key = $1; sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, "")
            if (key == "Types") types = $0
            else if (key == "URIs") uris = $0
            else if (key == "Suites") suites = $0
            else if (key == "Components") comps = $0
            else if (key == "Signed-By") signed = $0
            else if (key == "Enabled" && $0 == "no") enabled = 0
          }
          END { if (enabled) flush() }' "$f")
        out+=$'\n'
        ;;
      *)
        # "deb [options] uri suite components..."
        out+=$(awk '$1 == "deb" && $0 ~ /bookworm/ { $1 = "deb-src"; print }' "$f")
        out+=$'\n'
        ;;
    esac
  done
  out=$(printf '%s\n' "$out" | sed '/./,$!d')
  [ -n "$out" ] || die "no bookworm entry found in the apt sources to mirror"
  local text
  text=$(printf '# Source packages of the configured Debian mirror (added by\n# scripts/build-curl-mingw.sh for the Windows cross build).\n%s\n' "$out")
  if [ ! -f "$srclist" ] || [ "$(cat "$srclist")" != "$text" ]; then
    log "writing $srclist"
    # Whole or not at all: another run may read it at the same time.
    printf '%s\n' "$text" >"$srclist.tmp.$$"
    mv -f "$srclist.tmp.$$" "$srclist"
    return 0
  fi
  return 1
}

# The version apt-get source would fetch, or nothing.
source_version() {
  apt-get source --print-uris -qq curl 2>/dev/null |
    sed -n "s/.*curl_\([^ ]*\)\.dsc'.*/\1/p" | head -n 1 |
    sed -e 's/%2[bB]/+/g' -e 's/%3[aA]/:/g' -e 's/%7[eE]/~/g' || true
}

command -v dpkg-query >/dev/null || die "not a Debian system"
[ -f "$toolchain" ] || die "missing $toolchain"

apt_install dpkg-dev cmake make g++-mingw-w64-i686 mingw-w64-tools

changed=0
write_deb_src_entry && changed=1
version=$(source_version)
if [ "$changed" = 1 ] || [ -z "$version" ]; then
  log "apt-get update"
  apt-get update >&2
  version=$(source_version)
fi
[ -n "$version" ] || die "apt-get source finds no curl source package"
# Everything the result depends on; any change gives another folder.
recipe="recipe $recipe_version: curl $version; $(i686-w64-mingw32-gcc-win32 --version 2>/dev/null |
  head -n 1 || i686-w64-mingw32-gcc --version | head -n 1); ${curl_options[*]}"
key=$(printf '%s\n' "$recipe" | sha256sum | cut -c 1-12)
# An epoch (N:) makes a poor folder name.
dir_version=${version#*:}
dest=$cache/curl-$dir_version-$key
prefix=$dest/install
stamp=$dest/built.stamp

is_built() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ] && [ -f "$prefix/lib/libcurl.a" ]
}
if is_built; then
  log "cached: curl $version in $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$dest.lock"
if ! flock -n 9; then
  log "waiting for another run that builds $dest"
  flock 9
fi
if is_built; then
  log "built meanwhile by another run: curl $version in $prefix"
  echo "$prefix"
  exit 0
fi

log "building curl $version for i686-w64-mingw32 in $dest"
rm -rf "$dest"
mkdir -p "$dest/src"
start=$(date +%s)
(cd "$dest/src" && apt-get source -qq curl >&2)
srcdir=$(find "$dest/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$srcdir" ] && [ -f "$srcdir/CMakeLists.txt" ] || die "no curl source tree in $dest/src"

cmake -S "$srcdir" -B "$dest/build" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  "${curl_options[@]}" >"$dest/configure.log" 2>&1 ||
  { tail -n 40 "$dest/configure.log" >&2; die "curl configure failed (see $dest/configure.log)"; }
cmake --build "$dest/build" -j "$jobs" >"$dest/build.log" 2>&1 ||
  { tail -n 40 "$dest/build.log" >&2; die "curl build failed (see $dest/build.log)"; }
cmake --install "$dest/build" >"$dest/install.log" 2>&1 ||
  { tail -n 20 "$dest/install.log" >&2; die "curl install failed"; }
[ -f "$prefix/lib/libcurl.a" ] || die "no libcurl.a after the install"

# Keep the logs and the library, not the sources and objects.  The stamp
# comes last and whole: until it exists the folder does not count.
rm -rf "$dest/src" "$dest/build"
printf '%s\n' "$recipe" >"$stamp.tmp"
mv -f "$stamp.tmp" "$stamp"
log "built curl $version in $(( $(date +%s) - start )) s"
echo "$prefix"
