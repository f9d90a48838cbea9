// SPDX-License-Identifier: MIT
// The extension's properties in the credential group that holds an NSDB's
// settings, found under either of its names (never a group that holds
// another NSDB's), read and written: what the settings extensions share.
#pragma once

#include <span>

#include "settings/nsdb_extension.h"
#include "settings/settings_values.h"

namespace fedfs::settings {

// Reads the extension's properties of host:port's group into record.
// Returns 0; 1 when no settings are stored for host:port; -1 when they
// cannot be read, logged, with the caller-facing text "reading WHAT of the
// NSDB HOST:PORT failed: ...".  Throws std::bad_alloc.
int read_nsdb_extension(const char *what, const char *host, int port, extension_record &record);

// Writes properties, in one commit, into the group of host:port's
// settings, which fedfs_zorb_update() must have made.  On failure logs
// "FUNCTION: no settings are stored for HOST:PORT; store them first
// (fedfs_zorb_update)" or the repository's failure (with the caller-facing
// text "storing WHAT of the NSDB HOST:PORT failed: ...") and returns
// false.  Throws std::bad_alloc.
bool write_nsdb_properties(const char *function, const char *what, const char *host, int port,
			   std::span<const property_write> properties);

} // namespace fedfs::settings
