#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library defines exactly the functions of the version script,
# and no global constructor runs when it is loaded.
set -euo pipefail
lib=$1 map=$2
# Every node's global symbols, read past the comments between the nodes.
want=$("$(dirname "$0")/../scripts/version-script-symbols" "$map" | awk '{ print $2 }' | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TWDBRV]/ {print $3}' | sed 's/@.*//' | grep -v '^FEDFS_[0-9.]*$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
# grep reads all of nm's output (no -q): stopping early would kill nm with
# SIGPIPE, and pipefail would then read a found constructor as none.
if nm "$lib" 2>/dev/null | grep '_GLOBAL__sub_I_' >/dev/null; then
  echo "the library has a global constructor:"; nm "$lib" | grep '_GLOBAL__sub_I_'
  exit 1
fi
echo "exported: $(echo "$have" | wc -l) functions, as listed"
