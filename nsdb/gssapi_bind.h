// SPDX-License-Identifier: MIT
// A SASL GSSAPI bind to an NSDB with given Kerberos credentials.
#pragma once

#include <gssapi/gssapi.h>
#include <ldap.h>

namespace fedfs::nsdb {

// Binds ld with SASL GSSAPI as creds (GSS_C_NO_CREDENTIAL: the caller's
// default ticket cache, as the Kerberos library finds it).  The credentials
// are handed to libldap from the SASL interaction, the first moment its
// SASL session exists; a bind that ran without them fails.  Without TLS on
// the session at least an integrity layer is required, so that the bind
// fails rather than run unprotected.  The server is named by the host of
// ld's URI, canonicalized or not as the session's SASL_NOCANON says.
// Returns libldap's result; the Kerberos library's reason for a failure
// is in ld's diagnostic message.
int gssapi_bind(LDAP *ld, gss_cred_id_t creds, bool under_tls);

} // namespace fedfs::nsdb
