// SPDX-License-Identifier: MIT
// The URIs of a connection: the one each attempt opens, and the list a
// session names after a failover, so that it is keyed as the NSDB asked
// for and not as the server that answered.
#pragma once

#include <ldap.h>

#include "nsdb/connect_settings.h"
#include "platform/c_handles.h"
#include "settings/nsdb_extension.h"

namespace fedfs::nsdb {

// "ldaps" for a session that speaks TLS from the first byte, else "ldap".
const char *uri_scheme(const connection_mode &mode) noexcept;

// "scheme://host:port", the host percent-encoded where it holds anything
// but the characters of host names and address literals (so that the text
// the caller named stays one host), an IPv6 literal in brackets.  Throws
// std::bad_alloc.
unique_cstr make_uri(const char *scheme, const char *host, int port);

// After a failover the session names the NSDB's own host first, then the
// server that answered, so that nsdb_conn_info() and the caches of the
// _ext functions key it as the NSDB, not as the replica.  Requests keep
// going to the server that answered.  Throws std::bad_alloc.
void name_nsdb_first(LDAP *ld, const settings::server_address &own,
		     const settings::server_address &answered, const stored_settings &settings);

} // namespace fedfs::nsdb
