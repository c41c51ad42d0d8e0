#!/bin/bash
# Builds a static libcurl for 32-bit Windows (i686-w64-mingw32) from
# Debian's own curl source package, HTTP and HTTPS only, with Schannel TLS,
# zlib (Debian's libz-mingw-w64-dev), and nghttp2, brotli and zstd, each
# cross-built as a static library from Debian's own source package.  The
# libcurl features this gives are stated in `features` below; the build
# fails when curl's configuration does not enable every one of them, and
# writes curl's whole list to <prefix>/features.txt.
#
# One edit is made to curl's source: Schannel turns ALPN off when it finds
# itself under wine (a guard from the days when wine's Schannel had no
# ALPN); the guard is taken out, so that HTTP/2 over TLS can be tested
# under wine.  On Windows the edit changes nothing.  ALPN itself is turned
# on for mingw-w64 (HAS_ALPN; curl 7.88 turns it on for MSVC only).
#
# Progress goes to standard error; the last line on standard output is the
# install prefix, which holds include/, lib/libcurl.a with the static
# libraries it needs, lib/cmake/CURL/ and features.txt.
#
#   prefix=$(scripts/build-curl-mingw.sh)
#
# The cache: $SKIFF_MINGW_CACHE (default /var/cache/skiff-mingw) holds one
# folder per build, curl-<version>-<key>, where the key is a hash of
# everything the build depends on (source versions, options, compiler).  A
# folder counts only once its built.stamp exists, and is never changed
# after that, so checkouts side by side share it safely; a build takes the
# folder's lock (<folder>.lock, flock), so two runs at once build it once
# and the second waits for the first.  Older folders are left in place
# (remove them by hand).  A build from nothing takes about a minute.
#
# What it changes on the system, as root: apt-get installs dpkg-dev, cmake,
# make, g++-mingw-w64-i686, mingw-w64-tools and libz-mingw-w64-dev where
# missing; it writes /etc/apt/sources.list.d/skiff-deb-src.sources
# (deb-src twins of the configured bookworm entries) and runs apt-get
# update; it fills the cache.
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

# The libcurl features the build promises (names as curl's configuration
# and curl -V print them), beside those that come with Schannel.
features=(HTTP2 libz brotli zstd)

zlib_dir=/usr/i686-w64-mingw32
# The configuration of the build.  The dependencies are given by their
# static archives: a find would take a DLL's import library where there is
# one (libz.dll.a), and the DLL would import zlib1.dll.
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
  -DCURL_ZLIB=ON
  -DZLIB_LIBRARY=$zlib_dir/lib/libz.a
  -DZLIB_INCLUDE_DIR=$zlib_dir/include
  -DCURL_BROTLI=ON
  -DBROTLI_INCLUDE_DIR=@PREFIX@/include
  -DBROTLICOMMON_LIBRARY=@PREFIX@/lib/libbrotlicommon.a
  # curl links common before dec; a static dec needs common after it.
  "-DBROTLIDEC_LIBRARY=@PREFIX@/lib/libbrotlidec.a;@PREFIX@/lib/libbrotlicommon.a"
  -DCURL_ZSTD=ON
  -DZstd_INCLUDE_DIR=@PREFIX@/include
  -DZstd_LIBRARY=@PREFIX@/lib/libzstd.a
  -DUSE_NGHTTP2=ON
  -DNGHTTP2_INCLUDE_DIR=@PREFIX@/include
  -DNGHTTP2_LIBRARY=@PREFIX@/lib/libnghttp2.a
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_GSSAPI=OFF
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
# nghttp2's header declares its functions dllimport unless told the
# library is static.
curl_cflags="-DNGHTTP2_STATICLIB -DHAS_ALPN=1"
nghttp2_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DENABLE_LIB_ONLY=ON
  -DENABLE_STATIC_LIB=ON
  -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF
  -DENABLE_FAILMALLOC=OFF
  -DENABLE_THREADS=OFF
  -DWITH_LIBXML2=OFF
  -DWITH_JEMALLOC=OFF
)
brotli_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBROTLI_DISABLE_TESTS=ON
)
zstd_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DZSTD_BUILD_STATIC=ON
  -DZSTD_BUILD_SHARED=OFF
  -DZSTD_BUILD_PROGRAMS=OFF
  -DZSTD_BUILD_TESTS=OFF
  -DZSTD_BUILD_CONTRIB=OFF
  -DZSTD_LEGACY_SUPPORT=OFF
  -DZSTD_MULTITHREAD_SUPPORT=OFF
)
recipe_version=4

# apt_update: apt-get update that waits out another apt's lists lock.
. "$here/lib/apt.sh"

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
    apt_update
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

# The version of source package $1 that apt-get source would fetch, or
# nothing.
source_version() {
  apt-get source --print-uris -qq "$1" 2>/dev/null |
    sed -n "s/.*\/$1_\([^ ]*\)\.dsc'.*/\1/p" | head -n 1 |
    sed -e 's/%2[bB]/+/g' -e 's/%3[aA]/:/g' -e 's/%7[eE]/~/g' || true
}

# fetch_source PACKAGE: unpacks Debian's source package (its patches
# applied) under $dest/src and prints the tree's folder.
fetch_source() {
  local pkg=$1 dir
  mkdir -p "$dest/src/$pkg"
  (cd "$dest/src/$pkg" && apt-get source -qq "$pkg" >&2) || die "apt-get source $pkg failed"
  dir=$(find "$dest/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$dir" ] || die "no source tree of $pkg in $dest/src/$pkg"
  echo "$dir"
}

# cmake_build NAME SOURCE [TARGET...] -- OPTIONS...: configures SOURCE for
# the target in $dest/build/NAME and builds TARGETs (all if none), with
# the logs in $dest/NAME-*.log.
cmake_build() {
  local name=$1 srcdir=$2
  shift 2
  local targets=()
  while [ "$1" != -- ]; do
    targets+=(--target "$1")
    shift
  done
  shift
  cmake -S "$srcdir" -B "$dest/build/$name" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    "$@" >"$dest/$name-configure.log" 2>&1 ||
    { tail -n 40 "$dest/$name-configure.log" >&2; die "$name configure failed (see $dest/$name-configure.log)"; }
  cmake --build "$dest/build/$name" -j "$jobs" "${targets[@]}" >"$dest/$name-build.log" 2>&1 ||
    { tail -n 40 "$dest/$name-build.log" >&2; die "$name build failed (see $dest/$name-build.log)"; }
}

cmake_install() {
  cmake --install "$dest/build/$1" >"$dest/$1-install.log" 2>&1 ||
    { tail -n 20 "$dest/$1-install.log" >&2; die "$1 install failed"; }
}

command -v dpkg-query >/dev/null || die "not a Debian system"
[ -f "$toolchain" ] || die "missing $toolchain"

apt_install dpkg-dev cmake make g++-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev

packages=(curl nghttp2 brotli libzstd)
declare -A versions
read_versions() {
  local pkg
  for pkg in "${packages[@]}"; do
    versions[$pkg]=$(source_version "$pkg")
  done
}
all_versions_known() {
  local pkg
  for pkg in "${packages[@]}"; do
    [ -n "${versions[$pkg]}" ] || return 1
  done
}
changed=0
write_deb_src_entry && changed=1
read_versions
if [ "$changed" = 1 ] || ! all_versions_known; then
  log "apt-get update"
  apt_update
  read_versions
fi
for pkg in "${packages[@]}"; do
  [ -n "${versions[$pkg]}" ] || die "apt-get source finds no $pkg source package"
done
version=${versions[curl]}
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
compiler=$(i686-w64-mingw32-gcc-win32 --version 2>/dev/null | head -n 1 ||
  i686-w64-mingw32-gcc --version | head -n 1)
# Everything the result depends on; any change gives another folder.
recipe="recipe $recipe_version: curl $version, nghttp2 ${versions[nghttp2]}, brotli ${versions[brotli]},"
recipe+=" libzstd ${versions[libzstd]}, libz-mingw-w64-dev $zlib_version; $compiler;"
recipe+=" features ${features[*]}; curl ${curl_options[*]} CFLAGS $curl_cflags;"
recipe+=" nghttp2 ${nghttp2_options[*]}; brotli ${brotli_options[*]}; zstd ${zstd_options[*]}"
key=$(printf '%s\n' "$recipe" | sha256sum | cut -c 1-12)
# An epoch (N:) makes a poor folder name.
dir_version=${version#*:}
dest=$cache/curl-$dir_version-$key
prefix=$dest/install
stamp=$dest/built.stamp

is_built() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ] && [ -f "$prefix/lib/libcurl.a" ] &&
    [ -f "$prefix/features.txt" ]
}
found() {
  log "$1: curl $version in $prefix"
  log "libcurl features: $(cat "$prefix/features.txt")"
  echo "$prefix"
  exit 0
}
is_built && found "cached"

mkdir -p "$cache"
exec 9>"$dest.lock"
if ! flock -n 9; then
  log "waiting for another run that builds $dest"
  flock 9
fi
is_built && found "built meanwhile by another run"

log "building curl $version with nghttp2 ${versions[nghttp2]}, brotli ${versions[brotli]}," \
  "zstd ${versions[libzstd]} and zlib $zlib_version for i686-w64-mingw32 in $dest"
rm -rf "$dest"
mkdir -p "$dest/src" "$prefix/lib" "$prefix/include"
start=$(date +%s)
step_start=$start
step_done() {
  local now
  now=$(date +%s)
  log "$1 built in $((now - step_start)) s"
  step_start=$now
}

srcdir=$(fetch_source nghttp2)
cmake_build nghttp2 "$srcdir" -- "${nghttp2_options[@]}"
cmake_install nghttp2
[ -f "$prefix/lib/libnghttp2.a" ] || die "no libnghttp2.a after the install"
step_done nghttp2

# brotli builds its shared libraries with the static ones and installs
# only the shared ones: the two static decoder archives are built alone
# and copied.
srcdir=$(fetch_source brotli)
cmake_build brotli "$srcdir" brotlicommon-static brotlidec-static -- "${brotli_options[@]}"
mkdir -p "$prefix/include/brotli"
cp "$srcdir"/c/include/brotli/*.h "$prefix/include/brotli/"
cp "$dest/build/brotli/libbrotlicommon-static.a" "$prefix/lib/libbrotlicommon.a"
cp "$dest/build/brotli/libbrotlidec-static.a" "$prefix/lib/libbrotlidec.a"
step_done brotli

srcdir=$(fetch_source libzstd)
cmake_build zstd "$srcdir/build/cmake" -- "${zstd_options[@]}"
cmake_install zstd
[ -f "$prefix/lib/libzstd.a" ] || die "no libzstd.a after the install"
step_done zstd

srcdir=$(fetch_source curl)
[ -f "$srcdir/CMakeLists.txt" ] || die "no curl source tree in $srcdir"
schannel=$srcdir/lib/vtls/schannel.c
guard='!GetProcAddress(GetModuleHandle(TEXT("ntdll")),'
[ "$(grep -c -F "$guard" "$schannel")" = 1 ] && grep -q -F '"wine_get_version") &&' "$schannel" ||
  die "the wine guard of Schannel's ALPN is not where it was in $schannel"
sed -i -e 's/^\( *\)!GetProcAddress(GetModuleHandle(TEXT("ntdll")),$/\1(1 || !GetProcAddress(GetModuleHandle(TEXT("ntdll")),/' \
  -e 's/^\( *\)"wine_get_version") &&$/\1"wine_get_version")) \&\&/' "$schannel"
grep -q -F '(1 || !GetProcAddress' "$schannel" && grep -q -F '"wine_get_version")) &&' "$schannel" ||
  die "could not take out the wine guard of Schannel's ALPN"
curl_configured=()
for option in "${curl_options[@]}"; do
  curl_configured+=("${option//@PREFIX@/$prefix}")
done
CFLAGS="$curl_cflags" cmake_build curl "$srcdir" -- "${curl_configured[@]}"
enabled=$(sed -n 's/^-- Enabled features: //p' "$dest/curl-configure.log")
for feature in "${features[@]}"; do
  [[ " $enabled " == *" $feature "* ]] ||
    die "curl's configuration did not enable $feature (it has: $enabled; see $dest/curl-configure.log)"
done
cmake_install curl
[ -f "$prefix/lib/libcurl.a" ] || die "no libcurl.a after the install"
printf '%s\n' "$enabled" >"$prefix/features.txt"
step_done curl

# Keep the logs and the libraries, not the sources and objects.  The stamp
# comes last and whole: until it exists the folder does not count.
rm -rf "$dest/src" "$dest/build"
printf '%s\n' "$recipe" >"$stamp.tmp"
mv -f "$stamp.tmp" "$stamp"
log "built curl $version and its libraries in $(( $(date +%s) - start )) s"
log "libcurl features: $enabled"
echo "$prefix"
