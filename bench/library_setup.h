// SPDX-License-Identifier: MIT
// The library's settings for a benchmark run.
#pragma once

#include <string>

namespace fedfs::bench {

// Stores the settings of every address of the NSDB in the repository
// (FEDFS_REPOSITORY) and turns loopback off.  False when a setting cannot
// be written.
bool prepare_library();

// The settings one address gets: plain LDAP, the NCE, no credentials.
// Returns fedfs_zorb_update's result.
int store_nsdb_settings(const std::string &host, int port, const std::string &nce);

} // namespace fedfs::bench
