// SPDX-License-Identifier: MIT
#include "nsdb_address.h"

#include <cctype>

#include "args.h"
#include "host_names.h"
#include "output.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

constexpr struct {
	std::string_view prefix;
	ldap_scheme scheme;
} schemes[] = {
	{"ldap://", ldap_scheme::ldap},
	{"ldaps://", ldap_scheme::ldaps},
	{"ldapi://", ldap_scheme::ldapi},
};

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
	if (text.size() < prefix.size())
		return false;
	for (std::size_t i = 0; i < prefix.size(); ++i)
		if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
			return false;
	return true;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The socket path of ldapi://, percent-decoded.
std::string socket_path(std::string_view encoded, const std::string &what)
{
	std::string path;
	for (std::size_t i = 0; i < encoded.size(); ++i) {
		if (encoded[i] != '%') {
			path += encoded[i];
			continue;
		}
		int high = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
		int low = high >= 0 ? hex_value(encoded[i + 2]) : -1;
		if (low < 0)
			throw usage_error(what + ": a \"%\" in an ldapi:// URI begins two hexadecimal "
						 "digits (%2F for \"/\")");
		path += static_cast<char>(high * 16 + low);
		i += 2;
	}
	if (!path.empty() && path.front() != '/')
		throw usage_error(what + ": the socket of an ldapi:// URI is an absolute path, "
					 "written with %2F for each \"/\" (ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi)");
	for (char c : path)
		if (static_cast<unsigned char>(c) < 0x20)
			throw usage_error(what + ": the socket path holds a control character");
	return path;
}

// HOST[:PORT] with the brackets of IPv6 kept; the port is 0 when none.
nsdb_address host_and_port(std::string_view text, const std::string &what)
{
	nsdb_address address;
	std::string_view host = text, port_text;
	bool has_port = false;
	if (text.starts_with('[')) {
		std::size_t close = text.find(']');
		if (close == std::string_view::npos)
			throw usage_error(what + ": an IPv6 address is written [ADDRESS]");
		host = text.substr(0, close + 1);
		std::string_view rest = text.substr(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':')
				throw usage_error(what + ": expected HOST[:PORT]");
			port_text = rest.substr(1);
			has_port = true;
		}
	} else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
		if (text.find(':', colon + 1) != std::string_view::npos)
			throw usage_error(what + ": write an IPv6 address in brackets, as in [::1]:389");
		host = text.substr(0, colon);
		port_text = text.substr(colon + 1);
		has_port = true;
	}
	if (host.empty())
		throw usage_error(what + ": the host is missing");
	check_server_name(host, what);
	address.host = std::string(host);
	if (has_port)
		address.port = parse_port(port_text, what);
	return address;
}

} // namespace

nsdb_address parse_nsdb_address(std::string_view text, std::string_view label,
				bool uri_allowed)
{
	const std::string what = std::string(label) + " " + escaped(text);
	for (const auto &s : schemes) {
		if (!starts_with_nocase(text, s.prefix))
			continue;
		if (!uri_allowed)
			throw usage_error(what + ": give HOST[:PORT] here, not a URI");
		std::string_view rest = text.substr(s.prefix.size());
		std::size_t slash = rest.find('/');
		if (slash != std::string_view::npos) {
			if (slash + 1 != rest.size())
				throw usage_error(what + ": give the URI without a DN or search "
							 "(ldap://HOST:PORT); the base has --base and --nce");
			rest = rest.substr(0, slash);
		}
		if (rest.find_first_of("?#@ ,") != std::string_view::npos)
			throw usage_error(what + ": one URI, ldap://HOST[:PORT], without more");
		nsdb_address address;
		if (s.scheme == ldap_scheme::ldapi) {
			address.host = socket_path(rest, what);
		} else {
			// An empty host is the local one, as for the OpenLDAP tools.
			address = rest.empty() ? nsdb_address{ldap_scheme::none, "localhost", 0}
					       : host_and_port(rest, what);
			if (address.port == 0)
				address.port = s.scheme == ldap_scheme::ldaps ? 636 : 389;
		}
		address.scheme = s.scheme;
		return address;
	}
	if (text.find("://") != std::string_view::npos)
		throw usage_error(what + ": the URI schemes are ldap://, ldaps:// and ldapi://");
	return host_and_port(text, what);
}

} // namespace fedfs::tool
