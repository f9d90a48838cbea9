#include "settings/zorb_group_name.h"

#include <algorithm>
#include <cstdio>

namespace fedfs::settings {

std::string port_text(int port)
{
	char text[10];
	std::snprintf(text, sizeof text, "%d", port);
	return text;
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

} // namespace fedfs::settings
