// SPDX-License-Identifier: MIT
// The FSLs of a resolved FSN whose locations cannot be read: each one named
// with its URI and what is wrong with it, so that one unreadable FSL costs
// "resolve" nothing of the others.  The library hands out a record for
// some of them without a file server or path, and leaves out the ones
// whose path it refuses (logged); the command reads the FSN's FSL entries
// from the directory beside the resolution to name them all.
#pragma once

#include <string>
#include <vector>

#include <fedfs.h>

#include "fsl_records.h"
#include "output.h"
#include "session.h"

namespace fedfs::tool {

// Whether a record is a location that can be shown and used: a file
// server, and a path (FEDFS_LOCATION_NFS), a share (FEDFS_LOCATION_SMB) or
// either (FEDFS_LOCATION_ALL).
bool readable_location(const nsdb_entry &record, int type);

struct unreadable_location {
	std::string fsluuid;
	std::string attribute; // fedfsNfsURI or fedfsSmbURI; "" for none
	std::string uri;
	std::string problem;   // "names no file server", ...
};

// The FSLs of the FSN fsn below the session's NCEs (else the stored NCE)
// that have a location of the type (FEDFS_LOCATION_ALL: any) for which
// records holds no
// readable one.
std::vector<unreadable_location> unreadable_locations(const kept_session &session,
						      const std::string &fsn, int type,
						      const fsl_records &records);

// "fedfs: warning: FSL UUID: its ATTRIBUTE "URI" PROBLEM; it is left out"
// on standard error, one line each.
void warn_about(const std::vector<unreadable_location> &unreadable);

// [{"fsluuid", "attribute", "uri", "problem"}], for --json.
json unreadable_json(const std::vector<unreadable_location> &unreadable);

} // namespace fedfs::tool
