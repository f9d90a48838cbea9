// SPDX-License-Identifier: MIT
// Which servers of an NSDB a connection tries, in which order, and the
// connection across them: its own host first, then each replica its
// settings list; a server that could not be reached lately is tried last.
#pragma once

#include <vector>

#include "nsdb/bind_policy.h"
#include "nsdb/connect_settings.h"
#include "nsdb/ldap_handles.h"
#include "settings/nsdb_extension.h"

namespace fedfs::nsdb {

// The servers of the NSDB in the order they are tried: its own host, then
// each replica its settings list (a HOST alone on the NSDB's port).  With
// the loopback flag set, every connection goes to localhost: no replica.
// A replica entry that cannot be read is logged and left out.
std::vector<settings::server_address> servers_of(const char *conn_host, int port,
						 bool loopback, const stored_settings &s);

bool same_server(const settings::server_address &a, const settings::server_address &b);

// Servers of the NSDB that could not be reached lately go after the
// others, in their order; they are still tried, last.
void try_answering_servers_first(std::vector<settings::server_address> &servers);

// Connects to the first of servers (servers.front() is the NSDB's own
// host) that answers, each with the same settings and credentials, until
// one fails in a way another server would repeat.  A server reached after
// the own host names the NSDB first in its session's URI.  Where
// FEDFS_NSDB_SERVER chooses one of them (chosen_server.h), that one alone.
attempt_result connect_in_order(std::vector<settings::server_address> servers,
				const stored_settings &settings, const char *binddn,
				const char *bindpw, unique_ldap &out);

} // namespace fedfs::nsdb
