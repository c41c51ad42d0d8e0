#!/usr/bin/env bash
# Checks the gate between callers and the library (src/core/gate.h): every
# exported function of src/ opens SkiffApiScope as its first line, and
# nothing outside src/core/deferred.cpp and src/core/gate.cpp runs the
# deferred work by hand.  Exits non-zero, naming each place, when not.
# Skiff_SetLogProc (src/util/log.cpp) is the one export without the
# scope: it lives below the core and touches no state of the library.
#
#   bash scripts/gate-check.sh
. "$(dirname "$0")/lib/usage.sh"
no_arguments "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0
while IFS= read -r file; do
  # The line after an exported definition's opening brace.
  out=$(awk '
    /^extern "C" SKIFF_EXTERN/ { want = 1; name = ""; }
    want && match($0, /Skiff_[A-Za-z0-9]+\(/) && name == "" {
      name = substr($0, RSTART, RLENGTH - 1)
    }
    want && /^\{$/ { getline line; want = 0;
      if (line !~ /^   SkiffApiScope gate;$/) print FILENAME ": " name ": first line is not the gate scope" }
  ' "$file")
  if [ -n "$out" ]; then
    echo "$out" >&2
    failed=1
  fi
done < <(find src -name '*.cpp' -not -path 'src/adapters/*' -not -path 'src/util/*' | sort)
if grep -rn 'SkiffRunDeferredWork()' src --include='*.cpp' |
   grep -v -e '^src/core/deferred.cpp:' -e '^src/core/gate.cpp:' >&2; then
  echo "gate-check: deferred work run by hand above (the gate runs it)" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "gate-check: every export opens the gate; no deferred work by hand"
