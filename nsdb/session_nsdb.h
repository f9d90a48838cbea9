// The NSDB a caller's session talks to, as the caches key it.
#pragma once

#include <ldap.h>

#include "nsdb/conn_info.h"

namespace fedfs::nsdb {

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
