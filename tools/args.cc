// SPDX-License-Identifier: MIT
#include "args.h"

#include <cctype>

#include "tool.h"

namespace fedfs::tool {
namespace {

std::string quoted(std::string_view text)
{
	return "\"" + std::string(text) + "\"";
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

} // namespace

int parse_port(std::string_view text, std::string_view what)
{
	// Digits only: no sign, no blanks, nothing after the number.
	if (!all_digits(text) || text.size() > 5)
		throw usage_error(std::string(what) + ": the port " + quoted(text) +
				  " is not a number from 1 to 65535");
	int port = std::stoi(std::string(text));
	if (port < 1 || port > 65535)
		throw usage_error(std::string(what) + ": the port " + quoted(text) +
				  " is not a number from 1 to 65535");
	return port;
}

nsdb_address parse_nsdb_address(std::string_view text, std::string_view label_text)
{
	const std::string what = std::string(label_text) + " " + std::string(text);
	nsdb_address address;
	std::string_view port_text;
	bool has_port = false;

	if (!text.empty() && text.front() == '[') {
		size_t close = text.find(']');
		if (close == std::string_view::npos || close == 1)
			throw usage_error(what + ": an IPv6 address is written [ADDRESS]");
		address.host = std::string(text.substr(0, close + 1));
		std::string_view rest = text.substr(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':')
				throw usage_error(what + ": expected HOST[:PORT]");
			port_text = rest.substr(1);
			has_port = true;
		}
	} else {
		size_t colon = text.find(':');
		if (colon != std::string_view::npos &&
		    text.find(':', colon + 1) != std::string_view::npos)
			throw usage_error(what + ": write an IPv6 address in brackets, "
					  "as in [::1]:389");
		address.host = std::string(text.substr(0, colon));
		if (colon != std::string_view::npos) {
			port_text = text.substr(colon + 1);
			has_port = true;
		}
	}

	if (address.host.empty())
		throw usage_error(what + ": the host is missing");
	for (char c : address.host)
		if (std::isspace(static_cast<unsigned char>(c)) || c == '/')
			throw usage_error(what + ": not a host name");
	if (has_port)
		address.port = parse_port(port_text, what);
	return address;
}

void check_path(std::string_view path, std::string_view what)
{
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

location parse_location(std::string_view text)
{
	const std::string what = quoted(text);
	size_t colon = text.rfind(':');
	if (colon == std::string_view::npos)
		throw usage_error(what + " is not SERVER:PATH");
	location loc{std::string(text.substr(0, colon)),
		     std::string(text.substr(colon + 1))};
	if (loc.server.empty())
		throw usage_error(what + " is not SERVER:PATH: the server is missing");
	if (loc.path.empty() || loc.path.front() != '/')
		throw usage_error(what + " is not SERVER:PATH: the path must begin with /");
	for (char c : loc.server)
		if (std::isspace(static_cast<unsigned char>(c)) || c == '/')
			throw usage_error(what + " is not SERVER:PATH: bad server name");
	check_path(loc.path, what);
	return loc;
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

} // namespace fedfs::tool
