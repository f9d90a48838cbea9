// SPDX-License-Identifier: MIT
// fs_locations4 values as the NFSv4 subcommands and "resolve --summary" use
// them: built from servers and text paths, encoded to and decoded from XDR,
// shown as JSON.  Everything is made and released through the library's
// NFSv4 functions and its XDR routine.
#pragma once

#include <string>
#include <vector>

#include <fedfs.h>

#include "output.h"

namespace fedfs::tool {

// One location as the command takes it: its servers and the text path of
// the file system on them.
struct text_location {
	std::vector<std::string> servers;
	std::string rootpath;
};

// An fs_locations4 that owns what it holds; released with the XDR routine
// in free mode.
class owned_locations {
public:
	owned_locations() = default;
	~owned_locations();
	owned_locations(const owned_locations &) = delete;
	owned_locations &operator=(const owned_locations &) = delete;

	fs_locations4 *get() { return &locations_; }
	const fs_locations4 &operator*() const { return locations_; }

	// Made from the given root and locations; std::bad_alloc when the
	// library cannot make a string or a path.
	static void build(owned_locations &out, const std::string &fs_root,
			  const std::vector<text_location> &given);

	// Decoded from XDR bytes; false when they hold no fs_locations4.
	bool decode(const std::vector<char> &bytes);

	// The XDR encoding; empty when the encoding fails.
	std::vector<char> encode();

private:
	fs_locations4 locations_{};
};

// A server as a summary line names it: an IPv6 address in brackets, so
// that the ":" before the path stands out ("[::1]:/export").
std::string summary_server(const std::string &server);

// The referral summary, as print_referral_summary prints it (a line per
// location: its servers joined by ",", ":" and its root path), with what
// cannot go to a terminal as it is escaped and IPv6 addresses in brackets.
void print_locations_summary(const fs_locations4 &locations);

// {"fs_root": "/...", "locations": [{"servers": [...], "rootpath": "/..."}]}
json locations_json(const fs_locations4 &locations);

} // namespace fedfs::tool
