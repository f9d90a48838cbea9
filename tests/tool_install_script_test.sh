#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cmake --install puts the fedfs command and its manual page in place, and
# the installed command finds its library without help.
set -euo pipefail
binary_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$binary_dir" --prefix "$prefix" >/dev/null

fail() { echo "tool_install_script_test: $*" >&2; exit 1; }
[ -x "$prefix/bin/fedfs" ] || fail "no bin/fedfs"
[ -f "$prefix/share/man/man1/fedfs.1" ] || fail "no manual page"
# Every subcommand is in the manual page, with an example.
for sub in nces resolve fsns 'fsn create' 'fsn delete' 'fsl add' 'fsl delete' \
	'settings store' 'settings show' 'settings list' 'settings delete' \
	'settings default' 'settings loopback' 'nfs4 path2xdr' 'nfs4 xdr2path' \
	'nfs4 junction' 'nfs4 summary' 'nfs4 locations'; do
	grep -q "Example: .*fedfs.* $sub" "$prefix/share/man/man1/fedfs.1" ||
		fail "no example for $sub in the manual page"
done
"$prefix/bin/fedfs" --version | grep -q '^fedfs ' || fail "the installed command does not run"
[ "$("$prefix/bin/fedfs" nfs4 path2xdr /a)" = 000000010000000161000000 ] ||
	fail "the installed command gives a wrong encoding"
echo "tool_install_script_test: ok"
