// SPDX-License-Identifier: MIT
#include "settings/zorb_group_name.h"

#include <algorithm>
#include <charconv>

namespace fedfs::settings {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view without_trailing_dot(std::string_view host) noexcept
{
	if (host.size() > 1 && host.back() == '.')
		host.remove_suffix(1);
	return host;
}

} // namespace

std::string port_text(int port)
{
	// Every connection names its groups with it: without printf's work.
	char text[12];
	const auto end = std::to_chars(text, text + sizeof text, port).ptr;
	return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(end - text), 9));
}

std::string fedfs_zorb_get_pg(std::string_view host, int port)
{
	std::string name = "cred_";
	name += host;
	name += '_';
	name += port_text(port);
	std::replace_if(
		name.begin(), name.end(),
		[](char c) { return c == ',' || c == '.' || c == '='; }, '_');
	return name;
}

credential_group_names credential_groups_of(std::string_view host, int port)
{
	std::string canonical(without_trailing_dot(host));
	std::transform(canonical.begin(), canonical.end(), canonical.begin(), lower);
	return {fedfs_zorb_get_pg(canonical, port), fedfs_zorb_get_pg(host, port)};
}

bool same_host(std::string_view a, std::string_view b) noexcept
{
	a = without_trailing_dot(a);
	b = without_trailing_dot(b);
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(),
			  [](char x, char y) { return lower(x) == lower(y); });
}

bool holds_nsdb(const std::string *stored_host, const std::string *stored_port,
		std::string_view host, int port)
{
	return (stored_host == nullptr || same_host(*stored_host, host)) &&
	       (stored_port == nullptr || *stored_port == port_text(port));
}

} // namespace fedfs::settings
