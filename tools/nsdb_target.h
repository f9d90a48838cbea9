// SPDX-License-Identifier: MIT
// The NSDB a subcommand talks to: --nsdb (or -H), else the default NSDB.
#pragma once

#include <string>

#include "nsdb_address.h"
#include "tool.h"

namespace fedfs::tool {

inline constexpr int ldap_default_port = 389;
inline constexpr int ldaps_default_port = 636;

struct nsdb_target {
	std::string host; // IPv6 in brackets; the socket path for ldapi
	int port = 0;
	ldap_scheme scheme = ldap_scheme::none; // as the command line named it
	int start_tls = 0; // -Z (1) or -ZZ (2): TLS asked for
	// "HOST:PORT", or "ldapi://..." for a local socket.
	std::string text() const;
};

// The default NSDB: FEDFS_NSDB_HOST (with FEDFS_NSDB_PORT, else 389), else
// the stored one (FEDFS_NSDB_PORT, else its stored port), else
// localhost:389.  A settings repository that cannot be read when it is
// needed is an operation_failed that says why and what to do.
nsdb_target default_nsdb();

// --nsdb (or -H) HOST[:PORT] or an LDAP URI, else the default NSDB.  A
// host without a port means 389, or the default NSDB's port when it is the
// default NSDB's host.
nsdb_target choose_nsdb(const global_options &options);

} // namespace fedfs::tool
