// The NSDB host and port of an open session, read from its URI; the caches
// and flushes of the _ext functions are keyed by them.
#pragma once

#include <ldap.h>

namespace fedfs::nsdb {

// Room for a host of 256 characters and its terminator.
inline constexpr int conn_info_host_size = 257;

// Fills host (at least conn_info_host_size bytes, preset to "") and port
// (preset to 0) from the session's LDAP_OPT_URI, read by libldap's URL
// parser (the first URI of a list): an IPv6 literal comes without its
// brackets and a percent-encoded host decoded, as the plain entry points
// name them.  A part that is not found leaves its destination untouched; a
// host of more than 256 characters is cut to 256 and the port is then not
// read.
// Returns false when the session hands out no URI at all: libldap gives
// every session it makes one, so for such a session memory ran out.
bool nsdb_conn_info(LDAP *ld, char *host, int *port) noexcept;

} // namespace fedfs::nsdb
