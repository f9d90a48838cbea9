#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How soon `fedfs junction refresh --follow` applies a change of the NSDB:
# the time from the end of an `fsl add` to the moment the junction's data
# on disk holds the new location, for each of N changes, on a throwaway
# NSDB (scripts/nsdb-server, slapd with syncprov).  The target is a second.
#
#   bash bench/junction_follow_latency.sh [--build-dir DIR] [--changes N]
#
# DIR holds the built command (DIR/tools/fedfs; default build/).  The
# follower runs with --interval 3600, so only content synchronization can
# bring a change in time.  Everything lives in a temporary directory,
# removed with the server stopped on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build_dir=$top/build changes=20
while [ $# -gt 0 ]; do
	case "$1" in
	--build-dir) build_dir=$(cd "${2:?}" && pwd); shift ;;
	--changes) changes=${2:?}; shift ;;
	*) echo "junction_follow_latency: unknown option $1" >&2; exit 2 ;;
	esac
	shift
done
fedfs=$build_dir/tools/fedfs
[ -x "$fedfs" ] || { echo "junction_follow_latency: $fedfs is missing (build it first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fedfs-follow.XXXXXX")
follower=""
cleanup() {
	[ -z "$follower" ] || { kill "$follower" 2>/dev/null; wait "$follower" 2>/dev/null || true; }
	bash scripts/nsdb-server stop "$work/nsdb" >/dev/null 2>&1 || true
	rm -rf "$work"
}
trap cleanup EXIT
export FEDFS_REPOSITORY=$work/repository.db
bash scripts/nsdb-server start "$work/nsdb" --owner $$ --quiet
# shellcheck source=/dev/null
. "$work/nsdb/server.env"
admin=(--nsdb "$NSDB_HOST:$NSDB_PORT" -D "$NSDB_ADMIN_DN" -y "$NSDB_ADMIN_PW_FILE")
fsn=$("$fedfs" "${admin[@]}" fsn create fs0.example.net:/export | awk '$1 == "FSN" { print $2 }')
mkdir -p "$work/tree/junction"
"$fedfs" --nsdb "$NSDB_HOST:$NSDB_PORT" junction create "$work/tree/junction" "$fsn" >/dev/null
"$fedfs" junction refresh --follow --interval 3600 "$work/tree" >"$work/follow.log" 2>&1 &
follower=$!
until grep -q unchanged "$work/follow.log"; do sleep 0.05; done
sleep 0.5 # the persistent search is set up after the first pass

data() { getfattr --only-values -n user.TRVKreferral "$work/tree/junction" 2>/dev/null | md5sum; }
ms=()
for i in $(seq 1 "$changes"); do
	before=$(data)
	"$fedfs" "${admin[@]}" fsl add "$fsn" "fs$i.example.net:/export" >/dev/null
	start=$(date +%s%N)
	while [ "$(data)" = "$before" ]; do
		if [ $(( ($(date +%s%N) - start) / 1000000 )) -gt 10000 ]; then
			echo "junction_follow_latency: change $i not applied within 10 s" >&2
			exit 1
		fi
		sleep 0.002
	done
	ms+=($(( ($(date +%s%N) - start) / 1000000 )))
done
sorted=$(printf '%s\n' "${ms[@]}" | sort -n)
median=$(sed -n "$(( (changes + 1) / 2 ))p" <<<"$sorted")
max=$(tail -n 1 <<<"$sorted")
echo "junction refresh --follow: $changes changes, median ${median} ms, max ${max} ms (target 1000 ms)"
[ "$max" -le 1000 ]
