// SPDX-License-Identifier: MIT
// The GSSAPI bind of a connection to an NSDB whose settings name SASL
// GSSAPI: credentials from a keytab kept for the process, the bind itself,
// and a failure told as what went wrong and what to do.
#pragma once

#include <string>

#include <ldap.h>

namespace fedfs::nsdb {

// Whom a GSSAPI bind is made as.
struct gssapi_identity {
	std::string keytab;    // empty: the caller's own ticket cache
	std::string principal; // empty: the keytab's first principal
};

// Binds ld, a session to host that is set up (and under TLS when
// under_tls), with SASL GSSAPI as id.  The service principal is
// ldap/HOST with host as given: no reverse lookup of the address.
// Credentials from a keytab are kept for the process, one set per keytab
// and principal, and shared by every session bound with them: only the
// first bind asks the KDC, and then one bind once less than a fifth of
// the tickets' life is left, which takes a new set from the keytab while
// the others bind with the present one (timed by the library's monotonic
// clock, platform/clock.h); the new set replaces the old for every thread
// at once.  A set whose life ran out is replaced before it is used.  A
// bind that the server or the KDC refuses as expired all the same (the
// wall clock stepped, say) is made once more with a renewed set, and
// logged.  Any other failed bind drops the set it used.  Never binds any
// other way.  Returns the LDAP result; on failure, error says what went
// wrong and what to do.
int gssapi_session_bind(LDAP *ld, const char *host, const gssapi_identity &id,
			bool under_tls, std::string &error);

// gssapi_session_bind for a connection to host:port, its failure logged
// at LOG_ERR as "nsdb_connect: the GSSAPI bind to HOST:PORT failed: WHY".
// Memory exhaustion is LDAP_NO_MEMORY.
int connection_gssapi_bind(LDAP *ld, const char *host, int port, const gssapi_identity &id,
			   bool under_tls) noexcept;

// Drops every kept set of credentials: the next bind takes new ones.
void forget_gssapi_credentials() noexcept;

} // namespace fedfs::nsdb
