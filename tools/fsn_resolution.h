// SPDX-License-Identifier: MIT
// An FSN resolved on the command's session into its FSLs, with every way it
// can come to nothing told apart: a failed resolution (a server's limit
// named), an FSN that is not there, one without locations of the type
// asked for.  Shared by resolve and the junctions.
#pragma once

#include <string>

#include "fsl_records.h"
#include "nsdb.h"

namespace fedfs::tool {

// The FSLs of the FSN of the location type (FEDFS_LOCATION_*) into records;
// none is an operation_failed that says why (type_name names the type in
// it, unless the type is FEDFS_LOCATION_ALL).
void resolve_fsn(const kept_session &session, const nsdb_target &nsdb, const std::string &fsn,
		 int type, const std::string &type_name, fsl_records &records);

} // namespace fedfs::tool
