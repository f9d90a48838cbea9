// SPDX-License-Identifier: MIT
#include "settings/nsdb_extension.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>

#include "platform/repository_error.h"
#include "settings/settings_values.h"

namespace fedfs::settings {
namespace {

bool is_host_char(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

bool is_ipv6(std::string_view text)
{
	in6_addr address;
	return text.size() < INET6_ADDRSTRLEN &&
	       inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

std::optional<int> port_number(std::string_view text)
{
	int port = 0;
	if (text.empty() || text.size() > 5 ||
	    !std::all_of(text.begin(), text.end(),
			 [](char c) { return c >= '0' && c <= '9'; }))
		return std::nullopt;
	std::from_chars(text.data(), text.data() + text.size(), port);
	if (port < 1 || port > 65535)
		return std::nullopt;
	return port;
}

// The first string value of a property the group holds, "" when it is
// unset.  False when it holds no string.
bool take_string(const platform::group_contents &group, std::string_view name,
		 std::string &out)
{
	const platform::property *prop = group.find(name);
	if (prop == nullptr)
		return true;
	const std::string *value = prop->first_string();
	if (value == nullptr)
		return false;
	if (!is_unset(*value))
		out = *value;
	return true;
}

bool has_control_char(std::string_view text)
{
	return std::any_of(text.begin(), text.end(), [](char c) {
		return std::iscntrl(static_cast<unsigned char>(c)) != 0;
	});
}

} // namespace

std::optional<server_address> parse_replica(std::string_view text, int default_port)
{
	if (text.empty())
		return std::nullopt;
	server_address out;
	std::string_view port_text;
	bool has_port = false;
	if (text.front() == '[') {
		const size_t close = text.find(']');
		if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1)))
			return std::nullopt;
		out.host = text.substr(1, close - 1);
		std::string_view rest = text.substr(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':')
				return std::nullopt;
			port_text = rest.substr(1);
			has_port = true;
		}
	} else if (is_ipv6(text)) {
		out.host = text;
	} else {
		const size_t colon = text.find(':');
		std::string_view host = text.substr(0, colon);
		if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char))
			return std::nullopt;
		out.host = host;
		if (colon != std::string_view::npos) {
			port_text = text.substr(colon + 1);
			has_port = true;
		}
	}
	out.port = default_port;
	if (has_port) {
		std::optional<int> port = port_number(port_text);
		if (!port)
			return std::nullopt;
		out.port = *port;
	}
	return out;
}

bool take_extension(const platform::group_contents &group, extension_record &out)
{
	extension_record r;
	if (const platform::property *prop = group.find(replicas_property)) {
		for (const platform::property_value &v : prop->values) {
			const auto *s = std::get_if<std::string>(&v);
			if (s == nullptr) {
				platform::set_repository_error(platform::repository_error::invalid_argument,
							       "the property %s holds no string",
							       replicas_property.data());
				return false;
			}
			if (!is_unset(*s))
				r.replicas.push_back(*s);
		}
	}
	for (auto [name, field] : {std::pair{sasl_mech_property, &r.sasl_mech},
				   std::pair{keytab_property, &r.keytab},
				   std::pair{principal_property, &r.principal},
				   std::pair{tls_mode_property, &r.tls_mode}})
		if (!take_string(group, name, *field)) {
			platform::set_repository_error(platform::repository_error::invalid_argument,
						       "the property %s holds no string", name.data());
			return false;
		}
	out = std::move(r);
	return true;
}

std::string refusal(extension_record &record)
{
	for (const std::string &replica : record.replicas)
		if (!parse_replica(replica, 1))
			return "the replica \"" + replica +
			       "\" is not HOST[:PORT] (a port from 1 to 65535, an IPv6 "
			       "address in brackets when a port follows)";
	if (!record.sasl_mech.empty()) {
		std::string upper = record.sasl_mech;
		std::transform(upper.begin(), upper.end(), upper.begin(),
			       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
		if (upper != gssapi_mech)
			return "the SASL mechanism \"" + record.sasl_mech +
			       "\" is not supported (only GSSAPI is)";
		record.sasl_mech = upper;
	} else if (!record.keytab.empty() || !record.principal.empty()) {
		return "a keytab or principal is used only with the SASL mechanism GSSAPI";
	}
	if (!record.keytab.empty() && record.keytab.front() != '/')
		return "the keytab \"" + record.keytab + "\" is not an absolute path";
	if (has_control_char(record.keytab))
		return "the keytab path holds a control character";
	if (has_control_char(record.principal))
		return "the principal holds a control character";
	return {};
}

} // namespace fedfs::settings
