// SPDX-License-Identifier: MIT
#include "junction_locations.h"

#include <cstdlib>

#include <arpa/inet.h>

namespace fedfs::tool {
namespace {

struct server_and_port {
	std::string server; // without brackets
	std::string port;   // "" for the standard port
};

// A record's host: "name", "name:port", an IPv6 address alone, or
// "[address]:port".
server_and_port split_host(const std::string &host)
{
	if (!host.empty() && host.front() == '[') {
		size_t close = host.find(']');
		if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
			return {host.substr(1, close - 1), host.substr(close + 2)};
		return {host, ""};
	}
	size_t colon = host.find(':');
	if (colon == std::string::npos || host.find(':', colon + 1) != std::string::npos)
		return {host, ""}; // a name, or an IPv6 address without a port
	return {host.substr(0, colon), host.substr(colon + 1)};
}

bool is_address(const std::string &server)
{
	unsigned char buf[16];
	return inet_pton(AF_INET, server.c_str(), buf) == 1 ||
	       inet_pton(AF_INET6, server.c_str(), buf) == 1;
}

// A universal address of IPv4 with its port: six numbers joined by ".".
bool is_address_with_port(const std::string &server)
{
	int parts = 1;
	for (char c : server) {
		if (c == '.')
			++parts;
		else if (c < '0' || c > '9')
			return false;
	}
	return parts == 6;
}

// The server as an fs_location4 names it, or nullopt (why says why).
std::optional<std::string> location_server(const std::string &host, std::string &why)
{
	server_and_port sp = split_host(host);
	if (sp.port.empty())
		return sp.server;
	char *end = nullptr;
	long port = std::strtol(sp.port.c_str(), &end, 10);
	if (end == sp.port.c_str() || *end != '\0' || port < 1 || port > 65535) {
		why = "the port \"" + sp.port + "\" is no number from 1 to 65535";
		return std::nullopt;
	}
	if (port == 2049)
		return sp.server;
	if (!is_address(sp.server)) {
		why = "an NFSv4 location names a port only with an address, not with a name";
		return std::nullopt;
	}
	return sp.server + "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xff);
}

std::string text_of(const utf8string &u)
{
	return std::string(u.utf8string_val == nullptr ? "" : u.utf8string_val, u.utf8string_len);
}

std::string path_of(const pathname4 &path)
{
	std::string text;
	for (u_int i = 0; i < path.pathname4_len; ++i)
		text += "/" + text_of(path.pathname4_val[i]);
	return text.empty() ? "/" : text;
}

// The path as make_pathname4 splits it, written back: "/a/b".
std::string normal_path(const std::string &path)
{
	std::string out;
	size_t start = 0;
	while (start <= path.size()) {
		size_t slash = path.find('/', start);
		if (slash == std::string::npos)
			slash = path.size();
		if (slash > start)
			out += "/" + path.substr(start, slash - start);
		start = slash + 1;
	}
	return out.empty() ? "/" : out;
}

// What refer= cannot carry in a server name or a path.
bool refer_can_carry(const std::string &text)
{
	for (unsigned char c : text)
		if (c <= 0x20 || c == 0x7f || std::string_view(":@+,()\"#\\=").find(static_cast<char>(c)) !=
							 std::string_view::npos)
			return false;
	return !text.empty();
}

// The export path with exports(5)'s three-digit octal escapes.
std::string exports_path(const std::string &path)
{
	static constexpr char octal[] = "01234567";
	std::string out;
	for (unsigned char c : path) {
		if (c <= 0x20 || c == 0x7f || c == '"' || c == '#' || c == '\\') {
			out += '\\';
			out += octal[(c >> 6) & 7];
			out += octal[(c >> 3) & 7];
			out += octal[c & 7];
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

} // namespace

junction_locations nfs_locations_of(const fsl_records &records)
{
	junction_locations out;
	for (int i = 0; i < records.count(); ++i) {
		const nsdb_entry &r = records[i];
		if (r.host == nullptr || r.path == nullptr)
			continue;
		std::string why;
		std::optional<std::string> server = location_server(r.host, why);
		if (!server) {
			out.left_out.push_back(std::string(r.host) + ":" + r.path + ": " + why);
			continue;
		}
		out.locations.push_back({{*server}, normal_path(r.path)});
	}
	return out;
}

std::optional<decoded_locations> decode_locations(const std::vector<char> &xdr)
{
	owned_locations locs;
	if (!locs.decode(xdr))
		return std::nullopt;
	decoded_locations out;
	out.fs_root = path_of((*locs).fs_root);
	const auto &list = (*locs).locations;
	for (u_int i = 0; i < list.locations_len; ++i) {
		text_location loc;
		for (u_int s = 0; s < list.locations_val[i].server.server_len; ++s)
			loc.servers.push_back(text_of(list.locations_val[i].server.server_val[s]));
		loc.rootpath = path_of(list.locations_val[i].rootpath);
		out.locations.push_back(std::move(loc));
	}
	return out;
}

std::vector<char> encode_locations(const std::string &fs_root,
				   const std::vector<text_location> &locations)
{
	owned_locations locs;
	owned_locations::build(locs, fs_root, locations);
	return locs.encode();
}

std::string location_text(const text_location &location)
{
	std::string servers;
	for (const auto &s : location.servers)
		servers += (servers.empty() ? "" : ",") + s;
	return servers + ":" + location.rootpath;
}

std::optional<std::string> ganesha_location(const std::vector<text_location> &locations)
{
	for (const auto &loc : locations)
		if (loc.servers.size() == 1 && !loc.servers[0].empty() &&
		    loc.servers[0].find(':') == std::string::npos && !is_address_with_port(loc.servers[0]))
			return loc.servers[0] + ":" + loc.rootpath;
	return std::nullopt;
}

exports_line exports_line_for(const std::string &path, const std::vector<text_location> &locations)
{
	exports_line out;
	std::string refer;
	for (const auto &loc : locations) {
		std::string hosts;
		std::string why;
		for (const auto &s : loc.servers) {
			if (s.find(':') != std::string::npos)
				why = "an IPv6 address cannot be written in refer=";
			else if (is_address_with_port(s))
				why = "refer= names no port";
			else if (!refer_can_carry(s))
				why = "the server name holds a character refer= cannot carry";
			hosts += (hosts.empty() ? "" : "+") + s;
		}
		if (why.empty() && (loc.rootpath.empty() || loc.rootpath.front() != '/' ||
				    !refer_can_carry(loc.rootpath)))
			why = "the path holds a character refer= cannot carry";
		if (!why.empty()) {
			out.left_out.push_back(location_text(loc) + ": " + why);
			continue;
		}
		refer += (refer.empty() ? "" : ":") + loc.rootpath + "@" + hosts;
	}
	if (!refer.empty())
		out.line = exports_path(path) + " *(refer=" + refer + ")";
	return out;
}

} // namespace fedfs::tool
