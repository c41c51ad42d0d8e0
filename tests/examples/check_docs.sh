#!/bin/sh
# Each page of docs/ that shows a program of examples/ in full shows it as
# it is: the last fenced block of the page is the file, byte for byte.
#   check_docs.sh SOURCE_DIR
set -eu
cd "$1"
status=0
for page in docs/host-*.md docs/cpp.md; do
  file=$(sed -n 's/^\[examples\/\([^]]*\)\](.*/\1/p' "$page" | head -n1)
  if [ -z "$file" ]; then
    echo "$page: names no program of examples/" >&2
    status=1
    continue
  fi
  if ! awk '/^```/ { if (inside) { inside = 0 } else { inside = 1; n++; block[n] = "" } next }
            inside { block[n] = block[n] $0 "\n" }
            END { printf "%s", block[n] }' "$page" | cmp -s - "examples/$file"; then
    echo "$page: its program differs from examples/$file" >&2
    status=1
  fi
done
exit $status
