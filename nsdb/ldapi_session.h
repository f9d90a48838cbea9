// SPDX-License-Identifier: MIT
// A session over a local socket (ldapi), bound with SASL EXTERNAL: the
// server takes the process's own user and group from the socket, as root
// reaches cn=config of a Debian slapd.  No stored settings apply: they are
// kept per NSDB host and port, and a socket is neither.
#pragma once

#include <ldap.h>

namespace fedfs::nsdb {

// Opens and binds the session over socket_path ("" for libldap's default
// socket) into *out.  Returns 0, or the failing LDAP result (logged).
// Throws std::bad_alloc.
int connect_ldapi_external(const char *socket_path, LDAP **out);

} // namespace fedfs::nsdb
