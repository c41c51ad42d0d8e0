#!/bin/bash
# The Windows build and its tests, from a fresh Debian 12 machine, as root:
# installs the cross toolchain, wine and the test servers, builds a static
# libcurl with its libraries (cached), cross-builds skiff.dll and the test
# programs, checks the DLL's export and import tables, starts nginx on
# loopback and runs the test programs under wine: the platform layer's,
# one that checks the libcurl features the build states, and the
# library's.  Exits non-zero on any failure and leaves
# nothing running.
#
# What it writes: the build, the test servers' files and a wine prefix
# (about 500 MB while the tests run, removed at the end) in build/mingw of
# this checkout; the cross-built libcurl in the shared cache (see
# scripts/build-curl-mingw.sh).  What it changes on the system, as root,
# and only where it is not so already:
#   - dpkg --add-architecture i386 (wine32 needs it), then apt-get update;
#   - apt-get installs the packages listed below under "Packages";
#   - /usr/sbin/policy-rc.d exiting 101 while it installs them, so that no
#     service starts (nginx would take port 80), removed right after;
#   - what scripts/build-curl-mingw.sh changes: a deb-src sources file,
#     /etc/apt/sources.list.d/skiff-deb-src.sources, and the cache,
#     /var/cache/skiff-mingw.
#
# Environment:
#   SKIFF_MINGW_BUILD  build folder (default <repo>/build/mingw)
#   SKIFF_MINGW_CACHE  libcurl cache (default /var/cache/skiff-mingw)
#   SKIFF_MINGW_JOBS   parallel compile jobs (default SKIFF_TEST_JOBS, else
#                      the number of cores)
#   SKIFF_WINE_TIMEOUT limit of the wine run in seconds (default 240)
. "$(dirname "$0")/lib/usage.sh"
no_arguments "$@"
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${SKIFF_MINGW_BUILD:-$repo/build/mingw}
toolchain=$repo/cmake/toolchain-mingw32.cmake
wine_timeout=${SKIFF_WINE_TIMEOUT:-240}
jobs=${SKIFF_MINGW_JOBS:-${SKIFF_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}}
export SKIFF_MINGW_JOBS=$jobs

log() { echo "windows-test: $*" >&2; }
die() { log "error: $*"; exit 1; }
stage_start=$(date +%s)
stage() {
  local now
  now=$(date +%s)
  log "[$((now - stage_start)) s] $*"
}

[ "$(id -u)" = 0 ] || die "run as root (packages are installed with apt-get)"

# ---------------------------------------------------------------------
# Cleanup: only what this script started.
nginx_pid=""
wine_prefix=""
created_policy=0
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -9 "$nginx_pid" 2>/dev/null || true
  fi
  if [ -n "$wine_prefix" ]; then
    if command -v wineserver >/dev/null; then
      WINEPREFIX=$wine_prefix timeout 20 wineserver -k 2>/dev/null || true
    fi
    rm -rf "$wine_prefix"
  fi
  if [ "$created_policy" = 1 ]; then
    rm -f /usr/sbin/policy-rc.d
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# apt_update: apt-get update that waits out another apt's lists lock.
. "$here/lib/apt.sh"

# ---------------------------------------------------------------------
# Packages
packages=(
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools
  cmake ninja-build make dpkg-dev
  nginx libnginx-mod-http-echo openssl python3 brotli zstd
  wine wine32
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  stage "installing ${missing[*]}"
  # No service may start while packages are installed (nginx would take
  # port 80): a policy that forbids it, ours only if there was none.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    created_policy=1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2
  if [ "$created_policy" = 1 ]; then
    rm -f /usr/sbin/policy-rc.d
    created_policy=0
  fi
fi
[ -f /usr/lib/nginx/modules/ngx_http_echo_module.so ] || die "nginx echo module missing"

# ---------------------------------------------------------------------
# libcurl and the libraries it uses (cached)
stage "libcurl"
curl_prefix=$("$repo/scripts/build-curl-mingw.sh" | tail -n 1)
[ -f "$curl_prefix/lib/libcurl.a" ] && [ -f "$curl_prefix/features.txt" ] ||
  die "no static libcurl in '$curl_prefix'"
curl_features=$(cat "$curl_prefix/features.txt")
log "libcurl features: $curl_features"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# ---------------------------------------------------------------------
# skiff.dll
stage "cross-building skiff.dll in $build/skiff"
mkdir -p "$build"
# Configured anew each time: a cache would keep the paths it found under
# an earlier libcurl prefix (CURL_DIR, ZLIB_LIBRARY).
rm -f "$build/skiff/CMakeCache.txt" "$build/wintest/CMakeCache.txt"
cmake -S "$repo" -B "$build/skiff" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DSKIFF_CURL_PREFIX="$curl_prefix" \
  -DCMAKE_BUILD_TYPE=Release -DSKIFF_WERROR=ON \
  -DSKIFF_BUILD_TESTS=OFF -DSKIFF_BUILD_TOOLS=OFF >"$build/skiff-configure.log" 2>&1 ||
  { tail -n 30 "$build/skiff-configure.log" >&2; die "configure failed"; }
cmake --build "$build/skiff" -j "$jobs" --target skiff >"$build/skiff-build.log" 2>&1 ||
  { grep -E 'error|Error' "$build/skiff-build.log" | head -n 40 >&2; die "skiff.dll build failed"; }
dll=$build/skiff/src/skiff.dll
[ -f "$dll" ] && [ -f "$build/skiff/src/libskiff.dll.a" ] || die "no skiff.dll / libskiff.dll.a"

# ---------------------------------------------------------------------
# Export and import tables
stage "checking the export and import tables"
objdump_out=$build/skiff.dll.objdump
i686-w64-mingw32-objdump -p "$dll" >"$objdump_out"
expected=$repo/tests/windows/skiff.exports
# Every exported function the public header declares.
declared=$(grep -o 'SKIFF_CALL Skiff_[A-Za-z0-9_]*(' "$repo/include/skiff.h" |
  sed 's/SKIFF_CALL \(.*\)(/\1/' | sort)
exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$objdump_out" |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
export_fail=0
if [ "$declared" != "$want" ]; then
  log "the header declares other functions than $expected:"
  diff <(echo "$want") <(echo "$declared") >&2 || true
  export_fail=1
fi
if [ "$exported" != "$want" ]; then
  log "skiff.dll exports other names than $expected:"
  diff <(echo "$want") <(echo "$exported") >&2 || true
  export_fail=1
fi
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$objdump_out" | tr 'A-Z' 'a-z' | sort -u)
allowed=' kernel32.dll ws2_32.dll crypt32.dll advapi32.dll msvcrt.dll bcrypt.dll secur32.dll
  user32.dll winmm.dll ntdll.dll normaliz.dll iphlpapi.dll shell32.dll ole32.dll '
for d in $imports; do
  case $allowed in
    *" $d "*) ;;
    *) log "skiff.dll imports a DLL that is not a system DLL: $d"; export_fail=1 ;;
  esac
done
nexp=$(echo "$exported" | sed '/^$/d' | wc -l)
table_passed=0
table_failed=0
if [ "$export_fail" = 0 ]; then
  echo "ok   skiff.dll exports exactly the $nexp names of tests/windows/skiff.exports, undecorated"
  echo "ok   skiff.dll imports only system DLLs: $(echo $imports)"
  table_passed=2
else
  echo "FAIL skiff.dll export or import table (see above)"
  table_failed=1
fi

# ---------------------------------------------------------------------
# The test program
stage "building the test programs"
cmake -S "$repo/tests/windows" -B "$build/wintest" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DSKIFF_DLL_DIR="$build/skiff/src" -DSKIFF_CURL_PREFIX="$curl_prefix" -DSKIFF_WERROR=ON \
  >"$build/wintest-configure.log" 2>&1 ||
  { tail -n 30 "$build/wintest-configure.log" >&2; die "test program configure failed"; }
cmake --build "$build/wintest" -j "$jobs" >"$build/wintest-build.log" 2>&1 ||
  { grep -E 'error|Error' "$build/wintest-build.log" | head -n 40 >&2; die "test program build failed"; }
exe=$build/wintest/skiff_wintest.exe
os_exe=$build/wintest/os_win32_test.exe
features_exe=$build/wintest/curl_features_test.exe

# ---------------------------------------------------------------------
# Test servers: certificates, files, nginx on four free loopback ports
stage "starting nginx"
run=$build/run
rm -rf "$run"
mkdir -p "$run/tmp" "$run/files"
(
  cd "$run"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Skiff Test CA' \
    -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' \
    -keyout ca.key -out ca.pem
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Skiff Other CA' \
    -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' \
    -keyout other-ca.key -out other-ca.pem
  openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr
  printf '%s\n' 'subjectAltName=DNS:localhost' 'basicConstraints=CA:FALSE' \
    'keyUsage=critical,digitalSignature,keyEncipherment' 'extendedKeyUsage=serverAuth' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem
) >"$run/openssl.log" 2>&1 || { cat "$run/openssl.log" >&2; die "certificate generation failed"; }
# A text body (the checks compare it as a C string).
yes 'skiff bandwidth check line' | head -c 196608 >"$run/files/big.bin" || true
# A text served compressed: by nginx's gzip, and stored as brotli and zstd
# compress it.
mkdir -p "$run/files/br" "$run/files/zstd"
seq 1 4000 | sed 's/^/compressible line /' >"$run/files/text.txt"
brotli -c "$run/files/text.txt" >"$run/files/br/text.txt"
zstd -q -c "$run/files/text.txt" >"$run/files/zstd/text.txt"

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Ports the kernel hands out for bind(port 0), all held until every one is
# known (so they differ), then let go for nginx to take.  Another program
# may take one in between: nginx then fails to start and gets new ones.
free_ports() {
  /usr/bin/python3 -c '
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
' "$1"
}
started=0
for attempt in 1 2 3 4 5; do
  read -r port tlsport h2port h2cport < <(free_ports 4) || die "no free port"
  sed -e "s|@DIR@|$run|g" -e "s|@PORT@|$port|g" -e "s|@TLSPORT@|$tlsport|g" \
    -e "s|@H2PORT@|$h2port|g" -e "s|@H2CPORT@|$h2cport|g" \
    "$repo/tests/windows/nginx.conf.in" >"$run/nginx.conf"
  nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" -t >"$run/nginx-t.log" 2>&1 ||
    { cat "$run/nginx-t.log" >&2; die "bad nginx configuration"; }
  nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" </dev/null >"$run/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if port_in_use "$port" && port_in_use "$tlsport" && port_in_use "$h2port" &&
      port_in_use "$h2cport"; then
      started=1
      break
    fi
    sleep 0.1
  done
  [ "$started" = 1 ] && break
  log "nginx did not come up on $port/$tlsport/$h2port/$h2cport (attempt $attempt)"
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ "$started" = 1 ] || { tail -n 20 "$run/error.log" >&2 || true; die "nginx did not start"; }
log "nginx (pid $nginx_pid) on http://127.0.0.1:$port, https://localhost:$tlsport (HTTP/1.1)," \
  "https://localhost:$h2port (h2) and http://127.0.0.1:$h2cport (h2c)"

# ---------------------------------------------------------------------
# wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
# A prefix of its own for each run (a few seconds; some 500 MB while it
# exists), removed at the end.
wine_prefix=$build/wineprefix
export WINEPREFIX=$wine_prefix
stage "creating the wine prefix"
rm -rf "$wine_prefix"
timeout 180 wineboot -i >"$build/wineboot.log" 2>&1 ||
  { tail -n 20 "$build/wineboot.log" >&2; die "wineboot failed"; }
# A new prefix says Windows 7, where Schannel offers no ALPN (it needs 8.1
# or later): the prefix says Windows 10, as the machines of today do.
timeout 60 wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f \
  >>"$build/wineboot.log" 2>&1 || { tail -n 20 "$build/wineboot.log" >&2; die "wine reg add failed"; }

winpath() { echo "Z:${1//\//\\}"; }
# Runs a test program under wine with an outer limit; its output (without
# the console's carriage returns) goes to standard output and to $1.
run_wine() {
  local out=$1
  shift
  set +e
  timeout -k 10 "$wine_timeout" wine "$@" </dev/null 2>>"$build/wine.stderr" |
    tr -d '\r' | tee "$out"
  local status=${PIPESTATUS[0]}
  set -e
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    log "$(basename "$1") did not finish within $wine_timeout s"
  fi
  if [ "$status" != 0 ] && [ -s "$build/wine.stderr" ]; then
    tail -n 20 "$build/wine.stderr" >&2
  fi
  return "$status"
}
: >"$build/wine.stderr"

stage "running os_win32_test.exe under wine"
os_rc=0
run_wine "$build/os_win32_test.out" "$os_exe" || os_rc=$?

stage "running curl_features_test.exe under wine"
features_rc=0
# shellcheck disable=SC2086 # one argument per feature
run_wine "$build/curl_features_test.out" "$features_exe" $curl_features || features_rc=$?

stage "running skiff_wintest.exe under wine"
rc=0
run_wine "$build/wintest.out" "$exe" "http://127.0.0.1:$port" "https://localhost:$tlsport" \
  "https://localhost:$h2port" "http://127.0.0.1:$h2cport" "$(winpath "$run/ca.pem")" \
  "$(winpath "$run/other-ca.pem")" \
  "$(winpath "$run/files")" || rc=$?
stage "done (exit status $os_rc, $features_rc and $rc)"

# One closing line for everything: the table checks and the programs'.
# A program that ended before its count (crash, time-out) counts as one
# more failure, and so does a non-zero exit after a clean count.
total_passed=$table_passed
total_failed=$table_failed
count_output() {
  local out=$1 status=$2 line p f
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out" | tail -n 1 || true)
  if [ -n "$line" ]; then
    p=${line%% passed*}
    f=${line#*passed, }
    f=${f%% failed}
    if [ "$status" != 0 ] && [ "$f" = 0 ]; then
      f=1
    fi
  else
    p=$(grep -c '^ok ' "$out" || true)
    f=$(( $(grep -c '^FAIL ' "$out" || true) + 1 ))
  fi
  total_passed=$((total_passed + p))
  total_failed=$((total_failed + f))
}
count_output "$build/os_win32_test.out" "$os_rc"
count_output "$build/curl_features_test.out" "$features_rc"
count_output "$build/wintest.out" "$rc"
echo "windows: $total_passed passed, $total_failed failed"

[ "$total_failed" = 0 ] && [ "$export_fail" = 0 ] && [ "$os_rc" = 0 ] && [ "$features_rc" = 0 ] &&
  [ "$rc" = 0 ]
