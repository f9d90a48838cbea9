// SPDX-License-Identifier: MIT
// The NCE cache: the NCE list of each NSDB (host, port), fresh for 300
// seconds.  NCE discovery asks it before it goes to the server and stores
// what the server returned.  nce_cache_flush() is exported (fedfs.h).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "fedfs.h"
#include "nsdb/nce_dn_list.h"

namespace fedfs::nsdb {

inline constexpr int nce_cache_lifetime = 300;

// Stores a deep copy of count NCE records under host and port; count <= 0
// stores nothing.  The caller keeps its array.
void cache_nces(const char *host, int port, int count,
		struct nce_entry *const *nces) noexcept;

// On a fresh hit, stores a new deep copy through out (released with
// free_nces) and returns its count, above 0; otherwise returns 0 and leaves
// out untouched.  Removes the stale nodes it passes.
int list_nces_cache(const char *host, int port, struct nce_entry ***out) noexcept;

struct session_nsdb;
class operation_deadline;

// list_nces_ext() on a session whose NSDB the caller has already read from
// it, so that a resolution reads the session's URI once; a discovery made
// is held to discovery_limits and to deadline (nsdb/answer_limits.h).
// Returns an LDAP result code; throws std::bad_alloc.
int list_nces_of_session(LDAP *ld, const session_nsdb &nsdb, const operation_deadline &deadline,
			 int *count, struct nce_entry ***out);

// The same discovery for a resolution, which needs only the NCEs' DNs: they
// are appended to dns, read from the cache in place on a hit, and count is
// the number of NCEs.  Returns an LDAP result code; throws std::bad_alloc.
int nce_dns_of_session(LDAP *ld, const session_nsdb &nsdb, const operation_deadline &deadline,
		       int *count, nce_dn_list &dns);

// A new deep copy of count NCE records, or NULL.
struct nce_entry **copy_ncelist(int count, struct nce_entry *const *nces) noexcept;

// What a test sees of the cache, in list order.
struct nce_cache_node_summary {
	std::string host;
	int port;
	int count;
	std::time_t timestamp;
};
std::vector<nce_cache_node_summary> nce_cache_contents();

} // namespace fedfs::nsdb
