// SPDX-License-Identifier: MIT
// One NSDB of the soak run as the workers see it: how the library is
// asked for it, its servers, what it held and when they could answer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bench/soak/call_tally.h"
#include "bench/soak/fsl_history.h"
#include "bench/soak/server_states.h"

namespace fedfs::soak {

struct nsdb_target {
	origin where;
	std::string host; // as the library is asked: the NSDB's own host
	int port = 0;
	std::string nce;
	std::string binddn, bindpw; // for the updates
	// Each server, ldap://127.0.0.1:PORT, in the order of server_states.
	std::vector<std::string> server_uris;
	std::vector<int> server_ports;
	server_states *states = nullptr;
	fsl_history *history = nullptr;
};

// How long a resolution may lag an update: the lookup cache's 60 s, and
// one second for the time between the server's answer and its store in
// the cache (the cache stamps entries with the whole second, which never
// lengthens a life) and the coarse clock's tick.
inline constexpr std::chrono::seconds resolution_lag{61};
// The NCE list is cached for 300 s, but the NCE never changes.
inline constexpr std::chrono::seconds listing_lag{1};

std::string fsn_dn(const nsdb_target &t, const std::string &fsn);

// The file server and export of the FSL uuid, so that every answer's
// fields can be checked without keeping a table of them.
std::string fsl_host(const std::string &fsluuid);
std::string fsl_path(const std::string &fsluuid);

} // namespace fedfs::soak
