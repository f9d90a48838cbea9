// SPDX-License-Identifier: MIT
// The referral summary of an fs_locations4 on standard output: one line per
// location, "server,server:/root/path".
#include <fedfs.h>

#include <cstdio>

#include "nfs4/pathname.h"

namespace fedfs::nfs4 {
namespace {

// Printed byte for byte, so a percent sign is no format; nothing when u has
// no text.
void print_text(const utf8string &u)
{
	if (auto text = utf8_text(u))
		std::printf("%.*s", static_cast<int>(text->size()), text->data());
}

void print_location(const fs_location4 &loc)
{
	// A record whose array is missing counts as empty.
	u_int servers = loc.server.server_val == nullptr ? 0 : loc.server.server_len;
	for (u_int i = 0; i < servers; i++) {
		if (i > 0)
			std::fputs(",", stdout);
		print_text(loc.server.server_val[i]);
	}
	std::fputs(":", stdout);
	const pathname4 &root = loc.rootpath;
	u_int components = root.pathname4_val == nullptr ? 0 : root.pathname4_len;
	for (u_int i = 0; i < components; i++) {
		std::fputs("/", stdout);
		print_text(root.pathname4_val[i]);
	}
	if (components == 0)
		std::fputs("/", stdout);
}

} // namespace
} // namespace fedfs::nfs4

extern "C" void print_referral_summary(fs_locations4 *locs)
{
	if (locs == nullptr) {
		std::fputs("NULL\n", stdout);
		return;
	}
	u_int count = locs->locations.locations_val == nullptr ? 0 : locs->locations.locations_len;
	for (u_int i = 0; i < count; i++) {
		if (i > 0)
			std::fputs("\n", stdout);
		fedfs::nfs4::print_location(locs->locations.locations_val[i]);
	}
	std::fputs("\n", stdout);
}
