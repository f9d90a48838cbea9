// SPDX-License-Identifier: MIT
// The stored settings of the run's NSDBs, as the soak stores them at the
// start and as the other process rewrites them all along: the replicated
// NSDB with its replica (in one of several equivalent lists), the Kerberos
// NSDB bound with GSSAPI from its keytab.
#pragma once

#include <string>
#include <vector>

namespace fedfs::soak {

struct stored_nsdb {
	std::string host;
	int port = 0;
	std::string nce;
	// The replicated NSDB: each list a connection may be given (the
	// replica, alone or beside a port where nothing listens).
	std::vector<std::vector<std::string>> replica_lists;
	// The Kerberos NSDB.
	std::string keytab, principal;
};

// Writes the settings of nsdb, with its variant-th replica list; 0 when
// written, else what failed (fedfs_last_error() tells why).
int store_settings(const stored_nsdb &nsdb, std::size_t variant);

// The arguments that carry nsdb to the other process, and back.
std::vector<std::string> settings_arguments(const stored_nsdb &nsdb);
stored_nsdb settings_from_arguments(const std::vector<std::string> &args, std::size_t &at);

} // namespace fedfs::soak
