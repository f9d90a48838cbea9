// SPDX-License-Identifier: MIT
// The stored settings of NSDBs as `settings show`, `settings list` and
// `settings store` print them, in text and JSON.
#pragma once

#include <string>
#include <vector>

#include <fedfs.h>

#include "nsdb_target.h"
#include "tool.h"

namespace fedfs::tool {

// The replicas of a record of fedfs_zorb_ext_lookup (none for NULL).
std::vector<std::string> replica_list(const nsdb_ext_info_t *ext);

// The stored settings of the NSDB, the password only as set or not set.
// Nothing stored is a failure that says how to store them.
void show_settings(const global_options &options, const nsdb_target &nsdb);

// The NSDBs with stored settings, their SASL mechanism and replicas.
void list_settings(const global_options &options);

} // namespace fedfs::tool
