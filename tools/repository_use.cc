// SPDX-License-Identifier: MIT
#include "repository_use.h"

#include <cstdlib>
#include <string>

#include <fedfs.h>
#include <unistd.h>

#include "library_log.h"
#include "nsdb_target.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

constexpr std::string_view own_file = "~/.local/state/fedfs/repository.db";

// What to do about a repository that cannot be used.
std::string repository_advice()
{
	const char *named = secure_getenv("FEDFS_REPOSITORY");
	if (named != nullptr && *named != '\0')
		return "set FEDFS_REPOSITORY to the absolute path of a file of your own in a "
		       "directory only you can write (for example " +
		       std::string(own_file) + "), or unset it for the system's settings";
	if (geteuid() != 0)
		return "the system's settings are root's: run as root, or keep settings of your "
		       "own with FEDFS_REPOSITORY=" +
		       std::string(own_file) + " (an absolute path)";
	return "check the file and its directory (fedfs(1), ENVIRONMENT)";
}

} // namespace

std::string repository_problem(const std::string &reason)
{
	// The library names the repository and why it cannot be used, and
	// where the repository itself was refused, what to do.
	if (reason.find("FEDFS_REPOSITORY") != std::string::npos)
		return reason;
	const std::string why = reason.empty() ? "the settings repository cannot be used" : reason;
	return why + "; " + repository_advice();
}

void require_repository()
{
	if (fedfs_use_loopback() < 0)
		throw operation_failed(repository_problem(library_reason()));
}

owned_info stored_settings(const std::string &host, int port)
{
	nsdb_ext_info_t *ext = nullptr;
	const int found = fedfs_zorb_ext_lookup(host.c_str(), port, &ext);
	owned_ext_info owned(ext);
	if (found == 1)
		return {};
	return owned_info(fedfs_zorb_lookup(host.c_str(), port, 0));
}

owned_ext_info stored_extension(const std::string &host, int port, bool &nothing_stored)
{
	nsdb_ext_info_t *raw = nullptr;
	const int rc = fedfs_zorb_ext_lookup(host.c_str(), port, &raw);
	owned_ext_info ext(raw);
	nothing_stored = rc == 1;
	if (rc < 0)
		throw operation_failed("the settings of the NSDB " + host + ":" + std::to_string(port) +
				       " cannot be read: " + repository_problem(library_reason()));
	return ext;
}

bool stored_ldaps(const std::string &host, int port, bool tls)
{
	if (!tls)
		return false;
	int mode = FEDFS_TLS_BY_PORT;
	return port == 636 ||
	       (fedfs_zorb_tls_mode_lookup(host.c_str(), port, &mode) == 0 && mode == FEDFS_TLS_LDAPS);
}

std::string settings_host(const nsdb_target &nsdb)
{
	return fedfs_use_loopback() == 1 ? std::string("localhost") : nsdb.host;
}

} // namespace fedfs::tool
