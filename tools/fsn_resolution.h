// SPDX-License-Identifier: MIT
// An FSN resolved on the command's session into its FSLs, and the failure
// of one that came to nothing, an FSN that is not there told from one
// without locations of the type asked for.  Shared by resolve and the
// junctions.
#pragma once

#include <string>

#include "fsl_records.h"
#include "nsdb.h"

namespace fedfs::tool {

// The FSLs of the FSN of the location type (FEDFS_LOCATION_*) into records.
// A resolution that fails (a server's limit named) is a failure that says
// so; no records is none.
void look_up_fsn(const kept_session &session, const nsdb_target &nsdb, const std::string &fsn,
		 int type, fsl_records &records);

// For an FSN that resolved to no location of the type: "no FSN ..." when
// there is none, else "the FSN ... has no TYPE_NAME locations" (no type
// named for FEDFS_LOCATION_ALL).
[[noreturn]] void fail_without_locations(const kept_session &session, const std::string &fsn,
					 int type, const std::string &type_name);

} // namespace fedfs::tool
