// SPDX-License-Identifier: MIT
// The TLS handshake of a session (ldaps, or after StartTLS), bounded by the
// session's connect limit.  libldap 2.5 as most distributions build it (without non-blocking
// TLS) waits for the server's handshake messages with no limit at all, so a
// server that accepts the connection and never answers would hold the
// caller for good.
#pragma once

#include <ldap.h>

namespace fedfs::nsdb {

// Opens the session's connection now: libldap's connect (bounded by the
// session's LDAP_OPT_NETWORK_TIMEOUT) and, for an ldaps URI, the TLS
// handshake, which may then take the same limit again from the moment the
// connection stands.  Later requests and answers of the session have no
// other limit than before.
// Returns LDAP_SUCCESS; LDAP_TIMEOUT when the server did not go on with the
// handshake in time (the session's diagnostic text then says so, in place
// of the TLS layer's "Error in the pull function"); LDAP_NO_MEMORY; or
// libldap's own result (LDAP_SERVER_DOWN for a refused connection or a
// failed handshake, with the TLS layer's diagnostic text).
int connect_within_limit(LDAP *ld) noexcept;

// ldap_start_tls_s(), with the TLS handshake that follows the server's
// answer bounded by the session's connect limit, counted from that answer
// (the request and its answer have the operation limit, as every request).
// Returns what ldap_start_tls_s() would, or LDAP_TIMEOUT (as above) when
// the server stopped in the handshake.
int start_tls_within_limit(LDAP *ld) noexcept;

// The handshake alone, once the server has accepted StartTLS (a request
// sent without waiting for its answer), bounded as above.
int install_tls_within_limit(LDAP *ld) noexcept;

} // namespace fedfs::nsdb
