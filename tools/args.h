// SPDX-License-Identifier: MIT
// Checks and splits the values given on the command line: ports, locations
// written SERVER[:PORT]:PATH, text paths and UUIDs.  Every failure is a
// usage_error with a one-line message.  (NSDB addresses: nsdb_address.h;
// server names: host_names.h.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fedfs::tool {

// A decimal TCP port from 1 to 65535; what names it ends the message.
int parse_port(std::string_view text, std::string_view what);

struct location {
	std::vector<std::string> servers; // server names, IPv6 in brackets
	int port = 0;                     // 0 when none was given
	std::string path;                 // absolute; may hold ":"
};

// "SERVER[:PORT]:PATH": the server part ends at the first ":" that a "/"
// follows outside brackets, so the path may hold colons ("fs1:/a:b") and
// an IPv6 address is written in brackets ("[::1]:2050:/export").  Each
// server is a server name (host_names.h), the port 1 to 65535, the path an
// absolute text path (check_path) without a control character or a "." or
// ".." component, which a resolution refuses.  With several, the servers are
// SERVER[,SERVER...] and take no port (an fs_location4's servers).
location parse_location(std::string_view text, bool several = false);

// The host field of an FSL record for the location (one server): the
// name, an IPv6 address without brackets, and a port other than NFS's own
// (2049) after it ("fs1:2050", "[::1]:2050").
std::string fsl_host(const location &loc);

// An absolute "/"-separated text path whose components fit the NFSv4 path
// rules: each at most 255 bytes, and no newline (it would end the path
// early).
void check_path(std::string_view path, std::string_view what);

// A UUID in its 36-character text form (8-4-4-4-12 hexadecimal digits), as
// the NSDB schema requires of FSN and FSL UUIDs.
void check_uuid(std::string_view text, std::string_view what);

// The same, in lower case (as the library writes UUIDs), so that the output
// names it as the NSDB does whatever case it was given in.
std::string uuid_argument(std::string_view text, std::string_view what);

} // namespace fedfs::tool
