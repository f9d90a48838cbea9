// SPDX-License-Identifier: MIT
#include "library_log.h"

#include <cstdio>

#include <fedfs.h>
#include <syslog.h>

#include "output.h"

namespace fedfs::tool {
namespace {

constinit bool verbose_log = false;

} // namespace

void open_library_log(bool verbose)
{
	int version = 0;
	(void)ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
	openlog("fedfs", verbose ? LOG_PERROR : 0, LOG_USER);
	verbose_log = verbose;
}

std::string library_reason()
{
	const char *why = fedfs_last_error();
	return why != nullptr ? why : "";
}

void note(const std::string &text)
{
	if (verbose_log)
		std::fprintf(stderr, "fedfs: %s\n", escaped(text).c_str());
}

} // namespace fedfs::tool
