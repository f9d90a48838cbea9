#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages render without a warning, and every function that the
# version script exports is named in the NAME or SYNOPSIS of a section-3
# page, with a page or a ".so" link under its own name.
set -euo pipefail
source_dir=$1 build=$2
fail=0
complain() { echo "man_pages_test: $*" >&2; fail=1; }

pages=("$source_dir"/man/*.3)
[ -f "$source_dir/tools/fedfs.1" ] && pages+=("$source_dir/tools/fedfs.1")
for page in "${pages[@]}"; do
	warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
		complain "man cannot render $page"
	[ -z "$warnings" ] || complain "$page renders with warnings:"$'\n'"$warnings"
done

for page in "${pages[@]}"; do
	# A control character in the source (a "\f" turned into a form feed
	# on its way in) loses a font escape: "ldap/IhostR".
	if grep -qP '[\x00-\x08\x0b-\x1f\x7f]' "$page"; then
		complain "$page holds a control character (a lost escape?)"
	fi
	# apropos finds a page by its NAME line.
	name=$(awk '/^\.SH NAME/ { getline; print; exit }' "$page")
	[[ $name == *FedFS* ]] || complain "$page: the NAME line does not say FedFS, so apropos fedfs misses it"
done

# The NAME and SYNOPSIS sections of every section-3 page, as plain words.
documented=$(for page in "$source_dir"/man/*.3; do
	awk '/^\.SH /{ keep = ($2 == "NAME" || $2 == "SYNOPSIS") ; next } keep' "$page"
done | tr -c 'A-Za-z0-9_\n' ' ')
links=$build/man/links
while read -r node symbol; do
	grep -qw -- "$symbol" <<<"$documented" ||
		complain "$symbol ($node) is exported but in no manual page's NAME or SYNOPSIS: document it in man/"
	[ -f "$source_dir/man/$symbol.3" ] || [ -f "$links/$symbol.3" ] ||
		complain "$symbol has no page of its own name: list it on its page's NAME line"
done < <("$source_dir/scripts/version-script-symbols" "$source_dir/fedfs.map")
[ "$fail" = 0 ] || exit 1
echo "man_pages_test: ${#pages[@]} pages render cleanly; every exported function is documented"
