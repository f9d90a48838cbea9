// SPDX-License-Identifier: MIT
#include "nsdb_target.h"

#include <cstdlib>

#include <fedfs.h>
#include <strings.h>

#include "args.h"
#include "owned.h"
#include "repository_use.h"

namespace fedfs::tool {
namespace {

const char *environment(const char *name)
{
	const char *value = secure_getenv(name);
	return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

std::string nsdb_target::text() const
{
	if (scheme == ldap_scheme::ldapi)
		return "ldapi://" + (host.empty() ? std::string("(the default socket)") : host);
	return host + ":" + std::to_string(port);
}

nsdb_target default_nsdb()
{
	const char *env_host = environment("FEDFS_NSDB_HOST");
	const char *env_port = environment("FEDFS_NSDB_PORT");
	if (env_host == nullptr || env_port == nullptr)
		require_repository();
	nsdb_target target;
	target.host = take(fedfs_get_default_host());
	const std::string port = take(fedfs_get_default_port());
	// The stored port belongs to the stored host, not to one from the
	// environment.
	target.port = env_host != nullptr && env_port == nullptr
			      ? ldap_default_port
			      : parse_port(port, "the default NSDB port");
	return target;
}

nsdb_target choose_nsdb(const global_options &options)
{
	if (options.nsdb.empty()) {
		nsdb_target target = default_nsdb();
		target.start_tls = options.start_tls;
		return target;
	}
	nsdb_address address = parse_nsdb_address(options.nsdb, options.nsdb_option);
	nsdb_target target{address.host, address.port, address.scheme, options.start_tls};
	if (target.port != 0 || target.scheme == ldap_scheme::ldapi)
		return target;
	target.port = ldap_default_port;
	try {
		nsdb_target fallback = default_nsdb();
		if (strcasecmp(fallback.host.c_str(), target.host.c_str()) == 0)
			target.port = fallback.port;
	} catch (const operation_failed &) {
		// No default NSDB to take a port from: the LDAP port it is.
	}
	return target;
}

} // namespace fedfs::tool
