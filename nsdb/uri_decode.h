// SPDX-License-Identifier: MIT
// Location URIs of FSL entries (fedfsNfsURI, fedfsSmbURI) decoded into the
// fields of the record that FSN resolution builds.
#pragma once

#include <string>
#include <string_view>

#include "fedfs.h"

namespace fedfs::nsdb {

// Where the rest of a location URI goes.
enum uri_type { URI_NFS = 0, URI_SMB = 1 };

// A location URI as read: host and rest are views into the URI, or into
// the object's own text where something had to be decoded or put together.
// rest is the path with its leading slash; the share is rest without it.
// Neither copyable nor movable, so that its views stay valid.
struct location_text {
	location_text() = default;
	location_text(const location_text &) = delete;
	location_text &operator=(const location_text &) = delete;

	std::string_view host;
	std::string_view rest;
	std::string host_text;
	std::string rest_text;
	// Why the path was refused (location_read::refused), for the log.
	const char *refusal = nullptr;
};

// What reading a location URI came to.
enum class location_read {
	read,    // host and rest (path or share) are set
	no_form, // no form applies: the value is no location URI
	refused, // a URI whose path, decoded, is no path a file server may be
		 // sent to: a component holds a NUL, a control character or a
		 // "/" (from %2F), or is "." or ".."
};

// Reads a location URI into host and path (NFS) or share (SMB), in one of
// two forms:
//  - a URI (RFC 3986) "scheme://host[:port]/segments", its scheme in any
//    case, with no user, query or fragment: the host and the path are
//    percent-decoded.  A "//" right after the authority is the builders'
//    separator ("nfs://host//export/home"): the path begins at its second
//    slash.  A bracketed IPv6 host comes back without brackets; a port
//    other than the scheme's own (2049 for NFS, 445 for SMB) stays in the
//    host as "host:port" or "[address]:port".  The share is the path
//    without its leading slash; an empty path is "/".
//  - anything else, as the builders wrote it before they encoded: the host
//    is the text between the scheme (found anywhere) and the first "//"
//    after it, a port included, and the rest, taken as it is, the path
//    with its leading slash or the share without it.
//  - a URI followed by a space and a label (labeledURI), when the whole
//    value reads in neither form above.
// Each component of a URI's path, decoded, must be a name: no NUL, no
// control character, no "/" (a %2F), not "." or "..", else the location is
// refused.  A value in the builders' "//" form without a percent-escape in
// its path holds what the builders were given, and is read as it always
// was.  Throws std::bad_alloc.
location_read read_location(std::string_view uri, std::string_view scheme, uri_type kind,
			    location_text &out);

// read_location() with "nfs://" or "smb://" into the record: its host and
// its path (NFS) or share (SMB) get malloc'ed copies, and what they held is
// released.  Otherwise (no form, or refused, with why in *refusal when
// refusal is not nullptr) the record is untouched; throws std::bad_alloc,
// the record untouched.
location_read apply_location(nsdb_entry &fsl, std::string_view uri, uri_type kind,
			     const char **refusal = nullptr);

} // namespace fedfs::nsdb
