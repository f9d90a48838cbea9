// SPDX-License-Identifier: MIT
#include "args.h"

#include <algorithm>
#include <cctype>

#include "host_names.h"
#include "output.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

constexpr int nfs_port = 2049;

std::string quoted(std::string_view text)
{
	return "\"" + escaped(text) + "\"";
}

bool all_digits(std::string_view text)
{
	if (text.empty())
		return false;
	for (char c : text)
		if (!std::isdigit(static_cast<unsigned char>(c)))
			return false;
	return true;
}

// Where the path of "SERVER[:PORT]:PATH" begins: after the first ":" that
// a "/" follows outside the brackets of an IPv6 address; npos for none.
std::size_t path_start(std::string_view text)
{
	bool bracketed = false;
	for (std::size_t i = 0; i + 1 < text.size(); ++i) {
		if (text[i] == '[' && (i == 0 || text[i - 1] == ','))
			bracketed = true;
		else if (text[i] == ']')
			bracketed = false;
		else if (text[i] == ':' && text[i + 1] == '/' && !bracketed)
			return i + 1;
	}
	return std::string_view::npos;
}

// A location's path as a resolution takes it back: the library refuses a
// location whose path holds a control character or a "." or ".." component
// (one that could lead outside the export), so none is written.
void check_location_path(std::string_view path, const std::string &what)
{
	for (std::size_t start = 1; start <= path.size();) {
		const std::size_t end = std::min(path.find('/', start), path.size());
		const std::string_view component = path.substr(start, end - start);
		start = end + 1;
		if (component == "." || component == "..")
			throw usage_error(what + ": a location's path cannot hold a \".\" or \"..\" "
						 "component: a resolution refuses the location; give the "
						 "path without it");
		for (char c : component)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
				throw usage_error(what + ": a location's path cannot hold a control "
							 "character (" +
						  escaped(std::string_view(&c, 1)) +
						  "): a resolution refuses the location");
	}
}

} // namespace

int parse_port(std::string_view text, std::string_view what)
{
	// Digits only: no sign, no blanks, nothing after the number.
	if (!all_digits(text) || text.size() > 5 || std::stoi(std::string(text)) < 1 ||
	    std::stoi(std::string(text)) > 65535)
		throw usage_error(std::string(what) + ": the port " + quoted(text) +
				  " is not a number from 1 to 65535");
	return std::stoi(std::string(text));
}

void check_path(std::string_view path, std::string_view what)
{
	if (path.empty() || path.front() != '/')
		throw usage_error(std::string(what) + ": the path must be absolute (begin with /)");
	if (path.find('\n') != std::string_view::npos)
		throw usage_error(std::string(what) + ": a path cannot hold a newline");
	size_t start = 0;
	while (start <= path.size()) {
		size_t slash = path.find('/', start);
		size_t end = slash == std::string_view::npos ? path.size() : slash;
		if (end - start > 255)
			throw usage_error(std::string(what) +
					  ": a path component is longer than 255 bytes");
		if (slash == std::string_view::npos)
			break;
		start = slash + 1;
	}
}

location parse_location(std::string_view text, bool several)
{
	const std::string shape = several ? "SERVER[,SERVER...]:PATH" : "SERVER[:PORT]:PATH";
	const std::string what = quoted(text);
	const std::size_t at = path_start(text);
	if (at == std::string_view::npos)
		throw usage_error(what + " is not " + shape + " with an absolute PATH (fs1:/export)");
	location loc;
	loc.path = std::string(text.substr(at));
	std::string_view servers = text.substr(0, at - 1);
	if (!several && servers.find(',') != std::string_view::npos)
		throw usage_error(what + ": an FSL names one server (SERVER[:PORT]:PATH)");
	if (!several) {
		// The port: after the last ":" outside brackets.
		std::size_t colon = servers.rfind(':');
		std::size_t close = servers.rfind(']');
		if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
			if (servers.find(':') != colon && !servers.starts_with('['))
				throw usage_error(what + ": write an IPv6 address in brackets, as in "
							 "[::1]:/export");
			loc.port = parse_port(servers.substr(colon + 1), what);
			servers = servers.substr(0, colon);
		}
	}
	for (std::size_t start = 0;;) {
		std::size_t comma = several ? servers.find(',', start) : std::string_view::npos;
		std::string_view server = servers.substr(start, comma == std::string_view::npos
								   ? std::string_view::npos
								   : comma - start);
		if (server.empty())
			throw usage_error(what + " is not " + shape + ": a server name is missing");
		check_server_name(server, what);
		loc.servers.emplace_back(server);
		if (comma == std::string_view::npos)
			break;
		start = comma + 1;
	}
	check_path(loc.path, what);
	check_location_path(loc.path, what);
	return loc;
}

std::string fsl_host(const location &loc)
{
	const std::string &server = loc.servers.front();
	const bool ipv6 = server.starts_with('[');
	if (loc.port == 0 || loc.port == nfs_port)
		return ipv6 ? server.substr(1, server.size() - 2) : server;
	return server + ":" + std::to_string(loc.port);
}

void check_uuid(std::string_view text, std::string_view what)
{
	static constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
	bool ok = text.size() == shape.size();
	for (size_t i = 0; ok && i < text.size(); ++i)
		ok = shape[i] == '-' ? text[i] == '-'
				     : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
	if (!ok)
		throw usage_error(std::string(what) + " " + quoted(text) +
				  " is not a UUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
}

std::string uuid_argument(std::string_view text, std::string_view what)
{
	check_uuid(text, what);
	std::string lower(text);
	for (char &c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return lower;
}

} // namespace fedfs::tool
