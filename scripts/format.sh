#!/usr/bin/env bash
# Checks that the C++ sources of src/, tools/, tests/, fuzz/ and bench/ are
# laid out as .clang-format says; exits non-zero, naming each file and
# showing what would change, when one is not.
#
#   bash scripts/format.sh          check
#   bash scripts/format.sh --fix    rewrite the files that differ
#
# The layout is that of clang-format 14 (Debian 12's clang-format); set
# CLANG_FORMAT to use another binary.
. "$(dirname "$0")/lib/usage.sh"
fix=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --fix) fix=1 ;;
  "") ;;
  *) unknown "$1" ;;
esac
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null ||
  { echo "format.sh: $format is needed: apt-get install clang-format" >&2; exit 2; }

mapfile -t files < <(find src tools tests fuzz bench -type f \
  \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)
if [ "$fix" = 1 ]; then
  "$format" -i --style=file "${files[@]}"
  echo "format.sh: ${#files[@]} files formatted"
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    bad=$((bad + 1))
    echo "== $f"
    "$format" --style=file "$f" | diff -u "$f" - | sed -n '3,40p' || true
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "format.sh: $bad of ${#files[@]} files differ from .clang-format (bash scripts/format.sh --fix)" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted as .clang-format says"
