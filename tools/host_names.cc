// SPDX-License-Identifier: MIT
#include "host_names.h"

#include <cctype>
#include <string>

#include <arpa/inet.h>

#include "output.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

bool all_digits(std::string_view text)
{
	for (char c : text)
		if (!std::isdigit(static_cast<unsigned char>(c)))
			return false;
	return !text.empty();
}

// Why text is no RFC 1123 host name, or "" when it is one.  A single
// trailing dot (the root) is allowed.
std::string host_name_problem(std::string_view text)
{
	if (text.ends_with('.'))
		text.remove_suffix(1);
	if (text.empty())
		return "the name is empty";
	if (text.size() > 253)
		return "a host name has at most 253 characters";
	std::string_view last;
	for (std::size_t start = 0; start <= text.size();) {
		std::size_t dot = text.find('.', start);
		std::string_view label = text.substr(start, dot == std::string_view::npos
							    ? std::string_view::npos
							    : dot - start);
		if (label.empty())
			return "a host name has no empty label (\"..\")";
		if (label.size() > 63)
			return "each label of a host name has at most 63 characters";
		for (char c : label)
			if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
				return "a host name holds letters, digits, \"-\" and \".\" only";
		if (label.front() == '-' || label.back() == '-')
			return "a label of a host name does not begin or end with \"-\"";
		last = label;
		if (dot == std::string_view::npos)
			break;
		start = dot + 1;
	}
	if (all_digits(last))
		return "not an IPv4 address (four numbers from 0 to 255), and a host name does not "
		       "end in a number";
	return {};
}

} // namespace

server_name_kind check_server_name(std::string_view text, std::string_view what)
{
	const std::string prefix = std::string(what) + ": ";
	if (text.starts_with('[')) {
		if (!text.ends_with(']') || text.size() < 3)
			throw usage_error(prefix + "an IPv6 address is written in brackets, as in [::1]");
		const std::string inner(text.substr(1, text.size() - 2));
		in6_addr address;
		if (inet_pton(AF_INET6, inner.c_str(), &address) != 1)
			throw usage_error(prefix + "[" + escaped(inner) + "] is not an IPv6 address");
		return server_name_kind::ipv6;
	}
	const std::string name(text);
	in_addr v4;
	if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
		return server_name_kind::ipv4;
	in6_addr v6;
	if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
		throw usage_error(prefix + "write an IPv6 address in brackets, as in [" + name + "]");
	if (std::string why = host_name_problem(text); !why.empty())
		throw usage_error(prefix + "\"" + escaped(name) + "\" is not a server name: " + why);
	return server_name_kind::host_name;
}

} // namespace fedfs::tool
