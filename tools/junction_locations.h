// SPDX-License-Identifier: MIT
// What a junction says about where its file set lives, in each form a file
// server takes it: the NFSv4 locations of the junction data, the one
// location NFS-Ganesha's attribute can name, and the refer= option of an
// exports(5) line for Linux's NFS server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fsl_records.h"
#include "nfs4_locations.h"

namespace fedfs::tool {

// The NFS locations among an FSN's records, in the NSDB's order, as NFSv4
// locations of one server each.  A location on a port other than 2049
// names its server by its universal address (RFC 5665: "h1.h2.h3.h4.p1.p2",
// or the IPv6 address followed by ".p1.p2") where the server is an address;
// a DNS name with a port cannot be named in an fs_location4 and is left
// out, with its reason in left_out.
struct junction_locations {
	std::vector<text_location> locations;
	std::vector<std::string> left_out; // "server:port/path: why"
};
junction_locations nfs_locations_of(const fsl_records &records);

// The locations of an XDR fs_locations4 (the junction data), or nullopt
// when the bytes hold none; fs_root too.
struct decoded_locations {
	std::string fs_root;
	std::vector<text_location> locations;
};
std::optional<decoded_locations> decode_locations(const std::vector<char> &xdr);

// The XDR fs_locations4 of fs_root and the locations.
std::vector<char> encode_locations(const std::string &fs_root,
				   const std::vector<text_location> &locations);

// "server:/path" of a location, servers joined by ",".
std::string location_text(const text_location &location);

// The value of NFS-Ganesha's referral attribute: "server:/path" of the
// first location Ganesha can read.  Ganesha splits the value at its first
// ":" into one server name and one path, so only one location with one
// server can be named, and no server holding a colon (an IPv6 address, a
// universal address of one, a name with a port).  nullopt when no location
// fits.
std::optional<std::string> ganesha_location(const std::vector<text_location> &locations);

// The exports(5) line that makes Linux's NFS server refer clients of the
// directory path to the locations: PATH *(refer=PATH@HOST[+HOST][:...]).
// The export path is written with exports(5)'s octal escapes (\040 for a
// space) where it holds a blank, a control character, '"', '#' or '\'.  A
// location that refer= cannot carry (a server or path holding one of
// : @ + , ( ) " # \ = a blank or a control character, an IPv6 address, a
// relative path) is left out, with its reason in left_out; nullopt when
// none is left.
struct exports_line {
	std::optional<std::string> line;
	std::vector<std::string> left_out;
};
exports_line exports_line_for(const std::string &path,
			      const std::vector<text_location> &locations);

} // namespace fedfs::tool
