#!/usr/bin/env bash
# Fails when an exported function or adapter entry point has no manual
# page: for every Skiff function the given libraries export, and
# for each documented class and operation of skiff_asio.hpp when that
# header is given, `man -w NAME` must find a section-3 page in MANDIR
# (and skiff(1) when a skiff command is given).
#
#   bash scripts/man-check.sh MANDIR [LIBRARY.so...] [HEADER.hpp] [BIN/skiff]
. "$(dirname "$0")/lib/usage.sh"
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) unknown "$1" ;;
esac
if [ "$#" -lt 1 ]; then
  usage >&2
  exit 2
fi
set -euo pipefail
mandir=$1
shift
command -v man > /dev/null || { echo "man-check: man is needed: apt-get install man-db" >&2; exit 2; }
names=()
for file in "$@"; do
  case "$file" in
    *.so*)
      mapfile -t -O "${#names[@]}" names < <(nm -D --defined-only "$file" |
        awk '$3 ~ /^Skiff[A-Za-z]*_/ {sub(/@.*/, "", $3); print $3}')
      ;;
    *.a)
      mapfile -t -O "${#names[@]}" names < <(nm -g --defined-only "$file" |
        awk 'NF == 3 && $3 ~ /^Skiff[A-Za-z]*_/ {print $3}' | sort -u)
      ;;
    *.hpp)
      base=$(basename "$file" .hpp)
      names+=("$base")
      # Classes and operations at namespace level, outside its namespace
      # detail, are its entry points.
      mapfile -t -O "${#names[@]}" names < <(sed -e '/^namespace detail {/,/^} \/\/ namespace detail/d' \
        "$file" | sed -n -E \
        -e 's/^(class|struct) ([A-Za-z][A-Za-z0-9_]*)( .*)?$/skiff::\2/p' \
        -e 's/^[A-Za-z].* (async_[a-z_]+)\(.*$/skiff::\1/p' | sort -u)
      ;;
    */skiff) names+=("1:skiff") ;;
    *) echo "man-check: not a library, header or command: $file" >&2; exit 2 ;;
  esac
done
missing=""
for name in "${names[@]}"; do
  section=3
  case "$name" in 1:*) section=1; name=${name#1:} ;; esac
  MANPATH=$mandir man -w "$section" "$name" > /dev/null 2>&1 || missing="$missing $name($section)"
done
if [ -n "$missing" ]; then
  echo "man-check: no manual page in $mandir for:$missing" >&2
  exit 1
fi
echo "man-check: a manual page for each of ${#names[@]} exports and entry points"
