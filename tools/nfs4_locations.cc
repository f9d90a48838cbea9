// SPDX-License-Identifier: MIT
#include "nfs4_locations.h"

#include "owned.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace fedfs::tool {
namespace {

// The text of a server name or path component; "" when it has none (empty,
// or holding a NUL byte), as the referral summary prints it.
std::string text_of(utf8string &u)
{
	uint_t length = 0;
	owned_text text(utf8_to_str(&u, &length, nullptr));
	return text ? std::string(text.get()) : std::string();
}

std::string path_text(const pathname4 &path)
{
	std::string text;
	for (u_int i = 0; i < path.pathname4_len; ++i)
		text += "/" + text_of(path.pathname4_val[i]);
	return text.empty() ? std::string("/") : text;
}

void make_path(const std::string &text, pathname4 &path)
{
	// make_pathname4 cannot tell "no component" from "no memory": a path
	// with a component that came back empty failed for want of memory.
	make_pathname4(text.c_str(), &path);
	bool has_component = text.find_first_not_of('/') != std::string::npos;
	if (has_component && path.pathname4_len == 0)
		throw std::bad_alloc();
}

template <class T> T *zeroed_array(size_t count)
{
	if (count == 0)
		return nullptr;
	void *p = std::calloc(count, sizeof(T));
	if (p == nullptr)
		throw std::bad_alloc();
	return static_cast<T *>(p);
}

} // namespace

owned_locations::~owned_locations()
{
	xdr_free(reinterpret_cast<xdrproc_t>(xdr_fs_locations4),
		 reinterpret_cast<char *>(&locations_));
}

void owned_locations::build(owned_locations &out, const std::string &fs_root,
			    const std::vector<text_location> &given)
{
	fs_locations4 &l = out.locations_;
	make_path(fs_root, l.fs_root);
	l.locations.locations_val = zeroed_array<fs_location4>(given.size());
	l.locations.locations_len = static_cast<u_int>(given.size());
	for (size_t i = 0; i < given.size(); ++i) {
		fs_location4 &loc = l.locations.locations_val[i];
		const text_location &wanted = given[i];
		loc.server.server_val = zeroed_array<utf8str_cis>(wanted.servers.size());
		loc.server.server_len = static_cast<u_int>(wanted.servers.size());
		for (size_t s = 0; s < wanted.servers.size(); ++s)
			if (str_to_utf8(wanted.servers[s].c_str(), &loc.server.server_val[s]) == nullptr)
				throw std::bad_alloc();
		make_path(wanted.rootpath, loc.rootpath);
	}
}

bool owned_locations::decode(const std::vector<char> &bytes)
{
	XDR stream;
	xdrmem_create(&stream, const_cast<char *>(bytes.data()),
		      static_cast<u_int>(bytes.size()), XDR_DECODE);
	bool ok = xdr_fs_locations4(&stream, &locations_) != 0;
	xdr_destroy(&stream);
	return ok;
}

std::vector<char> owned_locations::encode()
{
	u_long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), &locations_);
	std::vector<char> bytes(size);
	if (size == 0)
		return bytes;
	XDR stream;
	xdrmem_create(&stream, bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
	bool ok = xdr_fs_locations4(&stream, &locations_) != 0;
	xdr_destroy(&stream);
	if (!ok)
		bytes.clear();
	return bytes;
}

std::string summary_server(const std::string &server)
{
	if (server.find(':') == std::string::npos || server.starts_with('['))
		return server;
	return "[" + server + "]";
}

void print_locations_summary(const fs_locations4 &locations)
{
	for (u_int i = 0; i < locations.locations.locations_len; ++i) {
		fs_location4 &loc = locations.locations.locations_val[i];
		std::string line;
		for (u_int s = 0; s < loc.server.server_len; ++s)
			line += (s == 0 ? "" : ",") + summary_server(text_of(loc.server.server_val[s]));
		print_line(escaped(line + ":" + path_text(loc.rootpath)));
	}
	if (locations.locations.locations_len == 0)
		print_line("");
}

json locations_json(const fs_locations4 &locations)
{
	json doc;
	doc["fs_root"] = path_text(locations.fs_root);
	json list = json::array();
	for (u_int i = 0; i < locations.locations.locations_len; ++i) {
		fs_location4 &loc = locations.locations.locations_val[i];
		json servers = json::array();
		for (u_int s = 0; s < loc.server.server_len; ++s)
			servers.push_back(text_of(loc.server.server_val[s]));
		list.push_back({{"servers", servers}, {"rootpath", path_text(loc.rootpath)}});
	}
	doc["locations"] = list;
	return doc;
}

} // namespace fedfs::tool
