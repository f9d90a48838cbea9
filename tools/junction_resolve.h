// SPDX-License-Identifier: MIT
// The locations a junction should hold now: its FSN resolved on its NSDB
// into the NFSv4 form of the junction data and, when it is marked for
// NFS-Ganesha, Ganesha's one location.  Shared by create, show --check and
// refresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "junction_locations.h"
#include "nsdb.h"

namespace fedfs::tool {

struct wanted_junction {
	junction_locations nfs;          // every NFS location the NSDB holds, in its order
	std::vector<char> data;          // their XDR fs_locations4 with the fs_root given
	std::optional<std::string> ganesha; // with for_ganesha: Ganesha's location
};

// Resolves the FSN on the session (afresh: the cached resolution of this
// process is flushed first).  An FSN that is not there, one without NFS
// locations, one with none an fs_location4 can name, or, with for_ganesha,
// none Ganesha can name, is an operation_failed that says which.
wanted_junction resolve_junction(const kept_session &session, const nsdb_target &nsdb,
				 const std::string &fsn, const std::string &fs_root,
				 bool for_ganesha);

// The NSDB of a recorded "HOST:PORT".
nsdb_target recorded_nsdb(const std::string &text);

} // namespace fedfs::tool
