// SPDX-License-Identifier: MIT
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

// How a session's URI text is read.  The form libldap gives the sessions
// it opens for a host and port ("ldap://name:port", "ldaps://[address]:port",
// the name of letters, digits, '.', '-' and '_') is read directly, as
// libldap's parser would read it, without the parser's allocations; any
// other text goes to the parser.  Tests ask for the parser alone to
// compare the two.
enum class uri_reading { direct_where_plain, parser_only };

// nsdb_conn_info() on the URI text (a list of URIs separated by spaces,
// which may be cut at the first space); false when memory ran out.
bool conn_info_of_uri(char *uri, char *host, int *port,
		      uri_reading reading = uri_reading::direct_where_plain) noexcept;

} // namespace fedfs::nsdb
