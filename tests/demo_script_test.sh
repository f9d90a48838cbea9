#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's main command, scripts/demo, run as the test suite's build
# allows: with the command already built here and no package installation.
# It must show the whole round trip, exit 0 and leave no server running.
# As root with NFS-Ganesha installed the junction's referral is read over
# NFS, and must follow the FSL that moved.
set -euo pipefail
source_dir=$1
binary_dir=$2

out=$(mktemp)
trap 'rm -f "$out"' EXIT

status=0
FEDFS_SKIP_DEPS=1 FEDFS_DEMO_BUILD_DIR="$binary_dir" bash "$source_dir/scripts/demo" >"$out" 2>&1 || status=$?
cat "$out"
fail() { echo "demo_script_test: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "the demo exited with $status"

# Every step shows the fedfs command it ran.
for step in 'fedfs settings store' 'fedfs settings default' 'fedfs nces' 'fedfs fsn create' \
	'fedfs resolve' 'fedfs fsns' 'fedfs fsn delete' 'fedfs settings delete' \
	'fedfs junction create' 'fedfs junction list' 'fedfs junction refresh' \
	'fedfs junction exports' 'fedfs junction delete'; do
	grep -q "^\\$ $step" "$out" || fail "no step '\$ $step'"
done
# The referral summary of the two locations.
grep -qx 'server1.example.net:/export/projects' "$out" || fail "no referral summary"
grep -qx 'server2.example.net:/export/projects-replica' "$out" || fail "no referral summary"
grep -q 'Done: the round trip worked.' "$out" || fail "no end"
# The junction refreshed after the move, and (over NFS or on disk) the new
# location read back.
grep -q '^changed   .*/data$' "$out" || fail "the junction was not refreshed"
grep -q 'server3.example.net.*/export/data-moved' "$out" || fail "the moved location was not read back"
if grep -q '(ganesha pid [0-9]*)' "$out"; then
	grep -q '"getfh": "NFS4ERR_MOVED"' "$out" || fail "no referral over NFS"
fi

# Nothing left running.
pid=$(sed -n 's/.*slapd pid \([0-9]*\).*/\1/p' "$out" | head -1)
[ -n "$pid" ] || fail "the demo did not say which slapd it started"
# (A zombie waiting for its parent to reap it is gone as far as anyone cares.)
state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1 || true)
if grep -qx slapd "/proc/$pid/comm" 2>/dev/null && [ -n "$state" ] && [ "$state" != Z ]; then
	fail "slapd $pid is still running"
fi
ganesha=$(sed -n 's/.*(ganesha pid \([0-9]*\)).*/\1/p' "$out" | head -1)
if [ -n "$ganesha" ]; then
	state=$(sed 's/.*) //' "/proc/$ganesha/stat" 2>/dev/null | cut -d' ' -f1 || true)
	if grep -qx ganesha.nfsd "/proc/$ganesha/comm" 2>/dev/null && [ -n "$state" ] && [ "$state" != Z ]; then
		fail "ganesha.nfsd $ganesha is still running"
	fi
fi
echo "demo_script_test: ok"
