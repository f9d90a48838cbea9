#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# "Using your own directory" as the README tells it, on a fresh slapd run
# from cn=config: the schema and the README's own ldapmodify loaded over
# ldapi, then fedfs nsdb check (failing: no NCE), nsdb prepare as the
# naming context's administrator, nsdb check --write as the writer, and a
# listing that pages past the size limit.
set -euo pipefail
src=$1 build=$2
fedfs=$build/tools/fedfs

fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck source=support/cn-config-slapd.bash
. "$src/tests/support/cn-config-slapd.bash"
cn_config_work "$build"
schema=$work/prefix/share/fedfs/schema
export FEDFS_REPOSITORY=$work/repository.db

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sock=$work/ldapi
ldapi=$(ldapi_uri "$sock")
me="gidNumber=$(id -g)+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth"
printf '%s' "admin-$RANDOM$RANDOM" >"$work/admin.pw"
printf '%s' "writer-$RANDOM$RANDOM" >"$work/writer.pw"
chmod 600 "$work/admin.pw" "$work/writer.pw"
admin_hash=$(/usr/sbin/slappasswd -h '{SSHA}' -T "$work/admin.pw")
writer_hash=$(/usr/sbin/slappasswd -h '{SSHA}' -T "$work/writer.pw")

# A configuration like Debian's: passwords for auth only, the rest readable,
# cn=config for SASL EXTERNAL over ldapi alone; a size limit of 5 so that a
# dozen FSNs pass it.
mkdir -p "$work/db"
{
	cn_config_head "$work" "olcSizeLimit: 5"
	cat <<EOF
dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend
olcAccess: {0}to dn.base="" by * read
olcAccess: {1}to dn.base="cn=Subschema" by * read

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: to * by dn.exact="$me" manage by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: o=example
olcRootDN: cn=admin,o=example
olcRootPW: $admin_hash
olcDbDirectory: $work/db
olcDbMaxSize: 16777216
olcDbNoSync: TRUE
olcAccess: {0}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {1}to * by * read
EOF
} >"$work/config.ldif"
start_cn_config_slapd "$work" "$ldapi ldap://127.0.0.1:$port/"

# Without the schema the check says which names are missing and what to load.
if out=$("$fedfs" --nsdb "127.0.0.1:$port" nsdb check); then fail "check passed without the schema: $out"; fi
grep -q '^FAILED  FedFS schema: the subschema entry cn=Subschema lacks fedfsUuid, .*fedfsNfsFsl -- load the schema: ldapadd -Y EXTERNAL -H ldapi:/// -f /[^ ]*/share/fedfs/schema/cn-config/fedfs-nsdb.ldif' <<<"$out" ||
	fail "check without the schema: $out"

# The README's steps: the schema, then its ldapmodify (taken from the README
# itself, SCHEMA standing for the installed schema directory).
ldapadd -Q -Y EXTERNAL -H "$ldapi" -f "$schema/cn-config/fedfs-nsdb.ldif" >/dev/null
ldapadd -Q -Y EXTERNAL -H "$ldapi" -f "$schema/cn-config/fedfs-nsdb-local.ldif" >/dev/null
sed -n "/^    ldapmodify -Y EXTERNAL -H ldapi:\/\/\/ <<'EOF'\$/,/^    EOF\$/p" "$src/README.md" |
	sed '1d; $d; s/^    //' >"$work/readme.ldif"
grep -q '^olcDbIndex: fedfsFsnUuid eq$' "$work/readme.ldif" || fail "the README's ldapmodify was not found"
ldapmodify -Q -Y EXTERNAL -H "$ldapi" -f "$work/readme.ldif" >/dev/null ||
	fail "the README's ldapmodify failed"

ldapadd -x -H "ldap://127.0.0.1:$port" -D cn=admin,o=example -y "$work/admin.pw" >/dev/null <<EOF
dn: o=example
objectClass: organization
o: example

dn: cn=fedfs-writer,o=example
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: fedfs-writer
userPassword: $writer_hash
EOF

nsdb=(--nsdb "127.0.0.1:$port")
admin=("${nsdb[@]}" -D cn=admin,o=example -y "$work/admin.pw")
writer=("${nsdb[@]}" -D cn=fedfs-writer,o=example -y "$work/writer.pw")

# Before prepare: the check fails at the NCEs and says what to do.
if out=$("$fedfs" "${nsdb[@]}" nsdb check); then fail "check passed without an NCE: $out"; fi
grep -q '^FAILED  NCEs: .* -- fedfs nsdb prepare NCE-DN' <<<"$out" || fail "check before prepare: $out"
[ "$(grep -c '^FAILED' <<<"$out")" = 1 ] || fail "more than the NCE step failed: $out"

"$fedfs" "${admin[@]}" nsdb prepare ou=fedfs,o=example >"$work/prepare.out" ||
	fail "prepare: $(cat "$work/prepare.out")"
out=$("$fedfs" "${writer[@]}" nsdb check --write) || fail "check after prepare: $out"
grep -q '^ok      trial write: ' <<<"$out" || fail "no trial write: $out"
grep -q '^ok      anonymous read: ' <<<"$out" || fail "no anonymous read: $out"
# cn=config shows to EXTERNAL over ldapi alone: not to the administrator's
# bind, but to the check made over the socket (-H ldapi:// -Y EXTERNAL),
# which shows the limits and the index.
out=$("$fedfs" "${admin[@]}" nsdb check) || fail "check as the administrator: $out"
grep -q '^skipped server limits: ' <<<"$out" || fail "limits shown to the administrator: $out"
out=$("$fedfs" -H "$ldapi" -Y EXTERNAL nsdb check) || fail "check over ldapi: $out"
grep -q '^ok      bind: .*cn=peercred,cn=external,cn=auth' <<<"$out" || fail "bind over ldapi: $out"
grep -q '^ok      server limits: .*olcSizeLimit 5' <<<"$out" || fail "limits over ldapi: $out"
grep -q '^ok      fedfsFsnUuid index: ' <<<"$out" || fail "index over ldapi: $out"
# EXTERNAL is for a local socket, and a local socket needs it.
if "$fedfs" "${nsdb[@]}" -Y EXTERNAL nces 2>/dev/null; then fail "-Y EXTERNAL over TCP"; fi
if "$fedfs" -H "$ldapi" nces 2>/dev/null; then fail "ldapi:// without -Y EXTERNAL"; fi

# A dozen FSNs by the writer: an anonymous listing pages past the limit of 5.
for i in $(seq 1 12); do
	"$fedfs" "${writer[@]}" fsn create "fs$i.example.net:/export/$i" >/dev/null || fail "fsn create $i"
done
listed=$("$fedfs" "${nsdb[@]}" --json fsns) || fail "fsns: $listed"
[ "$(python3 -c 'import json,sys; print(len(json.load(sys.stdin)["fsns"]))' <<<"$listed")" = 12 ] ||
	fail "the listing did not page past the size limit: $listed"

# The NCE holds FSNs now: --undo refuses.
if "$fedfs" "${admin[@]}" nsdb prepare --undo ou=fedfs,o=example 2>/dev/null; then
	fail "--undo unpublished an NCE holding FSNs"
fi
echo "own directory: the README's steps give an NSDB that nsdb check passes"
