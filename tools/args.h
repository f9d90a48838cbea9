// SPDX-License-Identifier: MIT
// Checks and splits the values given on the command line: NSDB addresses,
// ports, locations written SERVER:PATH, text paths and UUIDs.  Every
// failure is a usage_error with a one-line message.
#pragma once

#include <string>
#include <string_view>

namespace fedfs::tool {

struct nsdb_address {
	std::string host;
	int port = 0; // 0 when the text named no port
};

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT".  The brackets of an IPv6
// address stay in the host, since the host goes into an LDAP URI.  What
// names the text at the start of each message.
nsdb_address parse_nsdb_address(std::string_view text, std::string_view what);

// A decimal TCP port from 1 to 65535; what names it ends the message.
int parse_port(std::string_view text, std::string_view what);

struct location {
	std::string server; // as written: "nfs4 locations" allows several, joined by ","
	std::string path;
};

// "SERVER:PATH", split at the last colon (a server may hold colons, a path
// none); the path is an absolute text path.
location parse_location(std::string_view text);

// A "/"-separated text path whose components fit the NFSv4 path rules:
// each at most 255 bytes, and no newline (it would end the path early).
void check_path(std::string_view path, std::string_view what);

// A UUID in its 36-character text form (8-4-4-4-12 hexadecimal digits), as
// the NSDB schema requires of FSN and FSL UUIDs.
void check_uuid(std::string_view text, std::string_view what);

} // namespace fedfs::tool
