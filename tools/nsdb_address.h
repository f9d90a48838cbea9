// SPDX-License-Identifier: MIT
// Where an NSDB is, as --nsdb, -H, --replica and the default NSDB name it:
// HOST[:PORT] ("[::1]:389" for IPv6), or, as the OpenLDAP tools take it,
// an LDAP URI: ldap://HOST[:PORT], ldaps://HOST[:PORT] (636 unless given)
// or ldapi://PATH (a local socket, its path percent-encoded; empty for the
// server's default one).  A trailing "/" is allowed; a DN or more after it
// is not, since the base has options of its own.
#pragma once

#include <string>
#include <string_view>

namespace fedfs::tool {

enum class ldap_scheme {
	none,  // HOST[:PORT]: the stored security type decides
	ldap,  // ldap://: the same
	ldaps, // ldaps://: TLS from the first byte
	ldapi, // ldapi://: a local socket
};

struct nsdb_address {
	ldap_scheme scheme = ldap_scheme::none;
	std::string host; // an IPv6 address keeps its brackets; for ldapi the socket path ("" for the default)
	int port = 0;     // 0 when the text named no port (always for ldapi)
};

// Parses text; what names it at the start of each message.  A URI is a
// usage_error where uri_allowed is false (a replica, the default NSDB).
nsdb_address parse_nsdb_address(std::string_view text, std::string_view what,
				bool uri_allowed = true);

} // namespace fedfs::tool
