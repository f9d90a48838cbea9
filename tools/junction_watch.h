// SPDX-License-Identifier: MIT
// Changes of an NSDB's FSL entries as they happen: LDAP content
// synchronization (RFC 4533, refreshAndPersist), where the NSDB offers it,
// over the entries of the FSNs watched.  slapd offers it with its syncprov
// overlay, 389 Directory Server with its Content Synchronization plugin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nsdb.h"

namespace fedfs::tool {

class nsdb_watch {
public:
	// Connects to the NSDB and starts a persistent search under each of its
	// NCEs for the entries of the FSNs.  A server that offers no content
	// synchronization, or refuses it, gives a watch that is not running();
	// why() says why.  A connection that fails throws, as a kept_session.
	nsdb_watch(const nsdb_target &nsdb, const bind_identity &identity, double timeout,
		   const std::vector<std::string> &fsns);
	~nsdb_watch();
	nsdb_watch(const nsdb_watch &) = delete;
	nsdb_watch &operator=(const nsdb_watch &) = delete;

	bool running() const { return running_; }
	const std::string &why() const { return why_; }
	const std::vector<std::string> &fsns() const { return fsns_; }

	// The socket to wait on; -1 when not running.
	int descriptor() const;

	// Reads what has come without waiting.  True when an entry changed
	// after the first content (the search's refresh phase) was through, or
	// when that first content ended (a change made meanwhile may have come
	// in it); a search the server ended, or a lost connection, stops the
	// watch.
	bool changed();

private:
	std::unique_ptr<kept_session> session_;
	std::vector<std::string> fsns_;
	std::vector<int> searches_;
	int refreshing_ = 0; // searches still sending their first content
	bool running_ = false;
	std::string why_;
};

} // namespace fedfs::tool
