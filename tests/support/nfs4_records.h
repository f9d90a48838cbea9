// SPDX-License-Identifier: MIT
// NFSv4 location records for tests, built from strings.  The records borrow
// the bytes and arrays this object keeps, so they live as long as it does
// and need no release.
#pragma once

#include <fedfs.h>

#include <deque>
#include <string>
#include <vector>

namespace fedfs::test {

// One location as parts: its server names and its root path's components.
struct location_parts {
	std::vector<std::string> servers;
	std::vector<std::string> rootpath;
};

class nfs4_records {
public:
	nfs4_records() = default;
	nfs4_records(const nfs4_records &) = delete;
	nfs4_records &operator=(const nfs4_records &) = delete;

	// A utf8string over a kept copy of text ("" gives length 0, bytes NULL).
	utf8string utf8(const std::string &text)
	{
		if (text.empty())
			return utf8string{0, nullptr};
		std::string &kept = strings_.emplace_back(text);
		return utf8string{static_cast<u_int>(kept.size()), kept.data()};
	}

	pathname4 path(const std::vector<std::string> &components)
	{
		std::vector<component4> &array = components_.emplace_back();
		for (const std::string &c : components)
			array.push_back(utf8(c));
		return pathname4{static_cast<u_int>(array.size()),
				 array.empty() ? nullptr : array.data()};
	}

	fs_location4 location(const location_parts &wanted)
	{
		std::vector<utf8str_cis> &servers = components_.emplace_back();
		for (const std::string &s : wanted.servers)
			servers.push_back(utf8(s));
		fs_location4 loc{};
		loc.server.server_len = static_cast<u_int>(servers.size());
		loc.server.server_val = servers.empty() ? nullptr : servers.data();
		loc.rootpath = path(wanted.rootpath);
		return loc;
	}

	fs_locations4 locations(const std::vector<std::string> &fs_root,
				const std::vector<location_parts> &parts)
	{
		std::vector<fs_location4> &array = locations_.emplace_back();
		for (const location_parts &wanted : parts)
			array.push_back(location(wanted));
		fs_locations4 locs{};
		locs.fs_root = path(fs_root);
		locs.locations.locations_len = static_cast<u_int>(array.size());
		locs.locations.locations_val = array.empty() ? nullptr : array.data();
		return locs;
	}

private:
	// Deques: what is kept never moves when more is added.
	std::deque<std::string> strings_;
	std::deque<std::vector<utf8string>> components_;
	std::deque<std::vector<fs_location4>> locations_;
};

// The text of a utf8string, NUL bytes included.
inline std::string text_of(const utf8string &u)
{
	return u.utf8string_len == 0 ? std::string() : std::string(u.utf8string_val, u.utf8string_len);
}

inline std::vector<std::string> texts_of(const pathname4 &pn)
{
	std::vector<std::string> out;
	for (u_int i = 0; i < pn.pathname4_len; i++)
		out.push_back(text_of(pn.pathname4_val[i]));
	return out;
}

} // namespace fedfs::test
