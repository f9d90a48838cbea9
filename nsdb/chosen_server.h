// SPDX-License-Identifier: MIT
// FEDFS_NSDB_SERVER: a connection to one chosen server of a replicated
// NSDB, its own host or one of its stored replicas, and to no other, so
// that each can be examined by itself (fedfs nsdb check does so).  The
// chosen server is reached with the NSDB's settings and credentials and
// keyed as the NSDB, as after a failover.
#pragma once

#include <vector>

#include "settings/nsdb_extension.h"

namespace fedfs::nsdb {

inline constexpr const char chosen_server_variable[] = "FEDFS_NSDB_SERVER";

// Where the variable is set (HOST[:PORT], the NSDB's port when none), keeps
// only the server of servers (servers.front() is the NSDB's own host) that
// it names.  False, logged, when it names none of them: the connection is
// then made to no server.  Throws std::bad_alloc.
bool keep_chosen_server(std::vector<settings::server_address> &servers);

} // namespace fedfs::nsdb
