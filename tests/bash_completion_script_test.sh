#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion that cmake --install puts beside the command completes
# its subcommands, options and option values, skipping the values of options
# already typed.
set -euo pipefail
binary_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$binary_dir" --prefix "$prefix" >/dev/null

fail() { echo "bash_completion_script_test: $*" >&2; exit 1; }
script=$prefix/share/bash-completion/completions/fedfs
[ -f "$script" ] || fail "no share/bash-completion/completions/fedfs"
# shellcheck source=/dev/null
source "$script"
complete -p fedfs | grep -q -- '-F _fedfs' || fail "sourcing it registers no completion"

# completes WORD... gives EXPECTED...: completing the last WORD offers each of
# EXPECTED (and, with "only", nothing else).
completes() {
	local -a words=("$prefix/bin/fedfs") expected=()
	while [ "$1" != gives ]; do words+=("$1"); shift; done
	shift
	expected=("$@")
	COMP_WORDS=("${words[@]}")
	COMP_CWORD=$((${#words[@]} - 1))
	COMPREPLY=()
	_fedfs
	local offered=" ${COMPREPLY[*]} " want
	for want in "${expected[@]}"; do
		[ "$want" = only ] && continue
		[[ $offered == *" $want "* ]] || fail "'fedfs ${words[*]:1}' offers [${COMPREPLY[*]}], not $want"
	done
	if [ "${expected[0]}" = only ] && [ $((${#expected[@]} - 1)) -ne ${#COMPREPLY[@]} ]; then
		fail "'fedfs ${words[*]:1}' offers [${COMPREPLY[*]}], more than ${expected[*]:1}"
	fi
}

completes '' gives nces resolve fsns fsn fsl settings nfs4
completes fs gives only fsns fsn fsl
completes fsn '' gives only create delete
completes --nsdb fsn fsl '' gives only add delete          # fsn is --nsdb's value
completes -v fsn create --fsl gives only --fsl-annotation
completes fsn create -- gives --nce --annotation --nsdb --json
completes -Y '' gives only GSSAPI
completes -H ldap://h -Z nces --js gives only --json
completes resolve 6ec2d3f4-1c1b-11ef-9a7e-0242ac120002 --type '' gives nfs smb all
completes settings loopback '' gives only on off
completes nsdb '' gives only prepare check
completes nsdb prepare --u gives only --undo
touch "$prefix/password.txt"
completes -y "$prefix/pass" gives only "$prefix/password.txt"
echo "bash_completion_script_test: ok"
