// Small helpers of the tests that bind with GSSAPI to the throwaway realm's
// slapd.
#pragma once

#include <string>

#include "nsdb/ldap_handles.h"
#include "tests/support/nsdb_server.h"

namespace fedfs::test {

// An LDAP v3 session to uri, not yet bound, that names the server as the
// URI does (SASL_NOCANON).
nsdb::unique_ldap kerberos_session(const std::string &uri);

// The who-am-I answer of the session ("dn:..."); "" on failure.
std::string whoami(LDAP *ld);

// The session's diagnostic message.
std::string diagnostic(LDAP *ld);

// The bytes of a file ("" when it cannot be read).
std::string file_bytes(const std::string &path);

// Writes to path a copy of the realm's profile whose KDC is at a port
// where nothing listens, and returns path.
std::string unreachable_kdc_config(const nsdb_kerberos &krb, const std::string &path);

} // namespace fedfs::test
