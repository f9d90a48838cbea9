// SPDX-License-Identifier: MIT
// The library's settings for a benchmark run.
#pragma once

#include <string>

namespace fedfs::bench {

// Stores the settings of every address of the NSDB in the repository
// (FEDFS_REPOSITORY) and turns loopback off.  False when a setting cannot
// be written.
bool prepare_library();

// nsdb_lookup of fsn with it flushed from the lookup cache first: the
// number of FSLs found (a miss, from a kept session where there is one).
int flushed_lookup(const char *host, int port, const std::string &fsn);

// The settings one address gets: plain LDAP, the NCE, no credentials.
// Returns fedfs_zorb_update's result.
int store_nsdb_settings(const std::string &host, int port, const std::string &nce);

} // namespace fedfs::bench
