// SPDX-License-Identifier: MIT
// The lookup cache: the FSL list of each resolved FSN (NSDB host, port, FSN
// UUID), fresh for 60 seconds.  FSN resolution asks it before it goes to
// the server and stores every result with at least one record; the updates
// flush the FSNs they change with nsdb_lookup_flush() (exported, fedfs.h).
// The location type asked for is not part of the key.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "fedfs.h"

namespace fedfs::nsdb {

inline constexpr int lookup_cache_lifetime = 60;

// Stores a deep copy of count FSL records under host, port and FSN UUID;
// count <= 0 stores nothing.  The caller keeps its array.
void cache_nsdb(const char *host, int port, const char *fsnuuid, int count,
		struct nsdb_entry *const *locations) noexcept;

// On a fresh hit, stores a new deep copy through out (released with
// nsdb_free) and returns its count, above 0; otherwise returns 0 and leaves
// out untouched.  Removes the stale nodes it passes.
int nsdb_lookup_cache(const char *host, int port, const char *fsnuuid,
		      struct nsdb_entry ***out) noexcept;

// A new deep copy of count FSL records, NULL fields kept NULL; or NULL.
struct nsdb_entry **copy_nsdblist(int count,
				  struct nsdb_entry *const *locations) noexcept;

// What a test sees of the cache, in list order.
struct lookup_cache_node_summary {
	std::string host;
	int port;
	std::string fsnuuid;
	int count;
	std::time_t timestamp;
};
std::vector<lookup_cache_node_summary> lookup_cache_contents();

} // namespace fedfs::nsdb
