#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The one 389 Directory Server that a test run's NSDB tests share when they
# run a second time against it (tests/CMakeLists.txt): CTest runs "start"
# before the first of them and "stop" after the last.
#
#   run-instance.sh start LINK   a fresh instance (scripts/nsdb/389ds-server,
#                                loopback only, the test schema loaded) in a
#                                directory of its own under /tmp; LINK names
#                                that directory for the tests
#   run-instance.sh stop LINK    stops it and removes its directory and LINK
#
# The directory is not in the build tree: the server runs as dirsrv, which
# cannot pass a 0700 directory above it (a home directory, a mktemp one).
# Whatever way the calling process (ctest) ends, a watcher started here
# stops the instance and removes its directory once that process is gone.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
server=$top/scripts/nsdb/389ds-server
watcher_name=fedfs-389ds-remover

die() { echo "run-instance: $*" >&2; exit 1; }

# The watcher recorded in DIR, if that pid is still the watcher.
watcher_pid() {
	local pid args=()
	pid=$(cat "$1/remover.pid" 2>/dev/null) || return 1
	mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
	[ "${args[3]:-}" = "$watcher_name" ] || return 1
	echo "$pid"
}

remove_instance() {
	local link=$1 dir pid
	[ -L "$link" ] || return 0
	dir=$(readlink "$link")
	if pid=$(watcher_pid "$dir"); then kill "$pid" 2>/dev/null || true; fi
	if [ -d "$dir" ]; then
		"$server" stop "$dir"
		rm -rf "$dir"
	fi
	rm -f "$link"
}

cmd_start() {
	local link=$1 owner=$PPID dir started
	# A run that was killed may have left its link behind.
	remove_instance "$link"
	[ ! -e "$link" ] || die "$link exists and is no link to an instance"
	dir=$(mktemp -d /tmp/fedfs-389ds-XXXXXX)
	started=$(date +%s)
	if ! "$server" start "$dir" --test-schema --quiet; then
		"$server" stop "$dir" || true
		rm -rf "$dir"
		die "389 Directory Server did not start"
	fi
	ln -s "$dir" "$link"
	setsid bash -c '
		while kill -0 "$1" 2>/dev/null; do sleep 1; done
		"$2" stop "$3" || true
		rm -rf "$3"
		if [ "$(readlink "$4")" = "$3" ]; then rm -f "$4"; fi
	' $watcher_name "$owner" "$server" "$dir" "$link" </dev/null >/dev/null 2>&1 &
	echo $! >"$dir/remover.pid"
	# shellcheck disable=SC1091
	. "$dir/server.env"
	echo "389 Directory Server for the NSDB tests: $NSDB_URI, in $dir" \
		"(made in $(($(date +%s) - started)) s)"
}

[ $# -eq 2 ] || die "usage: run-instance.sh start|stop LINK"
case "$1" in
start) cmd_start "$2" ;;
stop) remove_instance "$2" ;;
*) die "usage: run-instance.sh start|stop LINK" ;;
esac
