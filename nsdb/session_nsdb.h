// SPDX-License-Identifier: MIT
// The NSDB a caller's session talks to, as the caches key it.
#pragma once

#include <string_view>

#include <ldap.h>

#include "nsdb/conn_info.h"

namespace fedfs::nsdb {

// The host as the caches key it: an IPv6 literal without the brackets a
// caller may have put around it ("[::1]" is "::1"), as nsdb_conn_info()
// reads it from a session's URI, so that the plain and _ext forms key one
// NSDB alike.
inline std::string_view cache_host(const char *host) noexcept
{
	std::string_view h(host);
	if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
		h = h.substr(1, h.size() - 2);
	return h;
}

// Host and port read from the session's URI.  When the host cannot be
// learned the _ext functions neither read nor fill their cache.
struct session_nsdb {
	explicit session_nsdb(LDAP *ld) noexcept : uri_read(nsdb_conn_info(ld, host, &port)) {}

	bool known() const noexcept { return host[0] != '\0'; }

	char host[conn_info_host_size] = "";
	int port = 0;
	// False when memory ran out reading the session's URI.
	bool uri_read;
};

} // namespace fedfs::nsdb
