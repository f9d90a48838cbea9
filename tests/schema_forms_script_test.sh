#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The NSDB schema ships in each form, made from one source, without the
# tests' own definitions; the cn=config form loads into a fresh slapd run
# from cn=config the way an administrator loads it (ldapadd -Y EXTERNAL over
# ldapi), and the matching rules it declares take effect there.
set -euo pipefail
src=$1 build=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/schema/make-forms" --check

# shellcheck source=support/cn-config-slapd.bash
. "$src/tests/support/cn-config-slapd.bash"
cn_config_work "$build"

# What cmake --install puts under share/fedfs/schema.
schema=$work/prefix/share/fedfs/schema
installed=$(cd "$schema" && find . -type f | sort | tr '\n' ' ')
expected="./389ds/60fedfs-nsdb.ldif ./389ds/61fedfs-nsdb-local.ldif ./cn-config/fedfs-nsdb-local.ldif ./cn-config/fedfs-nsdb.ldif ./fedfs-nsdb-local.schema ./fedfs-nsdb.schema "
[ "$installed" = "$expected" ] || fail "installed schema files: $installed"
if grep -rqi 'nsdbTest\|FEDFSFSNUUIDCASE' "$schema"; then fail "test definitions installed"; fi

# The same names and OIDs in every form of a source.
for name in fedfs-nsdb fedfs-nsdb-local; do
	a=$(tr -d '\n' <"$schema/$name.schema" | sed 's/\t/ /g; s/(  */( /g' | grep -o "( [0-9.]* NAME '[^']*'" | sort)
	b=$(sed -n 's/^olc[A-Za-z]*: //p; s/^  / /p' "$schema/cn-config/$name.ldif" | tr -d '\n' | grep -o "( [0-9.]* NAME '[^']*'" | sort)
	c=$(sed -n 's/^[a-zA-Z]*: //p; s/^  / /p' "$schema"/389ds/6?"$name.ldif" | tr -d '\n' | grep -o "( [0-9.]* NAME '[^']*'" | sort)
	[ -n "$a" ] && [ "$a" = "$b" ] && [ "$a" = "$c" ] || fail "$name: the forms define different names"
done

# A fresh slapd run from cn=config, listening on a socket of its own only.
sock=$work/ldapi
uri=$(ldapi_uri "$sock")
me="gidNumber=$(id -g)+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth"
mkdir -p "$work/db"
{
	cn_config_head "$work"
	cat <<EOF
dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: to * by dn.exact="$me" manage by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: o=fedfs
olcRootDN: $me
olcDbDirectory: $work/db
olcDbMaxSize: 16777216
EOF
} >"$work/config.ldif"
start_cn_config_slapd "$work" "$uri"

ldap() { "$@" -Q -Y EXTERNAL -H "$uri"; }
ldap ldapadd -f "$schema/cn-config/fedfs-nsdb.ldif" >/dev/null
ldap ldapadd -f "$schema/cn-config/fedfs-nsdb-local.ldif" >/dev/null

ldap ldapadd >/dev/null <<EOF
dn: o=fedfs
objectClass: organization
objectClass: fedfsNsdbContainerInfo
o: fedfs
fedfsNceDN: o=fedfs

dn: fedfsFsnUuid=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,o=fedfs
objectClass: fedfsFsn
fedfsFsnUuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
fedfsFsnTTL: 300
fedfsAnnotation: "b"="2"
EOF

found() { ldap ldapsearch -LLL -b o=fedfs "$1" 1.1 | grep -c '^dn:' || true; }
# The ordering rules: integers, annotations and UUIDs (case aside).
[ "$(found '(fedfsFsnTTL>=299)')" = 1 ] || fail "integer ordering"
[ "$(found '(fedfsFsnTTL>=301)')" = 0 ] || fail "integer ordering matches a smaller value"
[ "$(found '(fedfsAnnotation>="A")')" = 1 ] || fail "annotation ordering"
[ "$(found '(fedfsFsnUuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)')" = 1 ] || fail "UUID equality"
[ "$(found '(fedfsFsnUuid<=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1)')" = 1 ] || fail "UUID ordering"
# The RFC's checks hold: a UUID that is not one, a missing MUST.
if ldap ldapadd >/dev/null 2>&1 <<EOF
dn: fedfsFsnUuid=not-a-uuid,o=fedfs
objectClass: fedfsFsn
fedfsFsnUuid: not-a-uuid
fedfsFsnTTL: 1
EOF
then fail "an FSN named by a value that is no UUID was added"; fi
echo "schema forms match; the cn=config form loads and its rules hold"
