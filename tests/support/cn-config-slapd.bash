# SPDX-License-Identifier: MIT
# For the script tests: a fresh slapd run from cn=config, as an administrator
# sets one up, in a directory of the test's own.  Source it, then:
#   cn_config_head WORK [LINE...]  prints the first entries of a configuration
#       (cn=config with its pid file and the LINEs, back_mdb, core schema);
#       the test appends its databases and writes it all to WORK/config.ldif
#   start_cn_config_slapd WORK URLS  loads WORK/config.ldif with slapadd -n0
#       and starts slapd on URLS; slapd_pid is its pid
#   stop_cn_config_slapd  stops it and waits
#   ldapi_uri PATH  the ldapi:// URI of a socket path
#   cn_config_work BUILD  makes the test's directory, $work, with BUILD
#       installed in $work/prefix; when the script exits the server is
#       stopped and $work removed
slapd_pid=""

ldapi_uri() { printf 'ldapi://%s' "$(printf '%s' "$1" | sed 's,/,%2F,g')"; }

cn_config_head() {
	local work=$1 line
	shift
	printf 'dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: %s/slapd.pid\n' "$work"
	for line in "$@"; do printf '%s\n' "$line"; done
	cat <<EOF

dn: cn=module,cn=config
objectClass: olcModuleList
cn: module
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif

EOF
}

start_cn_config_slapd() {
	local work=$1 urls=$2 slapd=/usr/sbin/slapd
	[ -x "$slapd" ] || slapd=$(command -v slapd)
	mkdir -p "$work/slapd.d"
	/usr/sbin/slapadd -n0 -F "$work/slapd.d" -l "$work/config.ldif" >"$work/slapadd.log" 2>&1 ||
		{ echo "FAIL: slapadd of the configuration: $(cat "$work/slapadd.log")" >&2; return 1; }
	"$slapd" -F "$work/slapd.d" -h "$urls" -s 0 || { echo "FAIL: slapd did not start" >&2; return 1; }
	for _ in $(seq 1 100); do [ -s "$work/slapd.pid" ] && break; sleep 0.02; done
	slapd_pid=$(cat "$work/slapd.pid")
}

cn_config_work() {
	work=$(mktemp -d)
	trap 'stop_cn_config_slapd; rm -rf "$work"' EXIT
	cmake --install "$1" --prefix "$work/prefix" >/dev/null
}

stop_cn_config_slapd() {
	[ -n "$slapd_pid" ] || return 0
	kill "$slapd_pid" 2>/dev/null && while kill -0 "$slapd_pid" 2>/dev/null; do sleep 0.05; done
	slapd_pid=""
}
