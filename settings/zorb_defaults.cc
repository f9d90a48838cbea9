// SPDX-License-Identifier: MIT
// Reading the client defaults: the default NSDB host and port (the
// environment first) and the loopback flag.
#include <fedfs.h>

#include <cstdlib>
#include <new>
#include <string>

#include <syslog.h>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "settings/settings_failure.h"
#include "settings/settings_values.h"

namespace fedfs::settings {
namespace {

// The environment variable when it is set, else the first string value of
// the property of the default group; nothing when there is neither.  A read
// that ran out of memory throws: the built-in default would name another
// NSDB than the stored one.
std::optional<std::string> default_setting(const char *variable,
					   const char *property)
{
	// Not from the environment of a setuid or file-capability program:
	// its caller would choose the NSDB it trusts.
	if (const char *env = secure_getenv(variable))
		return std::string(env);
	std::optional<platform::property> prop = platform::read_property(
		platform::client_instance, default_group, property);
	if (!prop && platform::last_error() == platform::repository_error::no_memory)
		throw std::bad_alloc();
	if (!prop)
		return std::nullopt;
	const std::string *value = prop->first_string();
	if (value == nullptr)
		return std::nullopt;
	return *value;
}

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

char *fedfs_get_default_host(void)
{
	return at_boundary<char *>(nullptr, nullptr, [] {
		// No quote-pair rule here: a stored "" pair is a host name.
		std::optional<std::string> host =
			default_setting("FEDFS_NSDB_HOST", "hostname");
		if (!host || host->empty())
			return dup_cstr("localhost");
		return dup_cstr(*host);
	});
}

char *fedfs_get_default_port(void)
{
	return at_boundary<char *>(nullptr, nullptr, [] {
		std::optional<std::string> port =
			default_setting("FEDFS_NSDB_PORT", "port");
		if (!port || is_unset(*port))
			return dup_cstr("389");
		return dup_cstr(*port);
	});
}

int fedfs_use_loopback(void)
{
	return at_boundary(-1, -1, [] {
		std::optional<platform::property> prop = platform::read_property(
			platform::client_instance, default_group, "force_loopback");
		std::optional<bool> flag;
		if (prop)
			flag = prop->first_boolean();
		if (!flag) {
			platform::log_message(
				LOG_WARNING,
				"FedFS failed to find force_loopback property:%s\n",
				platform::last_error_text());
			describe_settings_failure("reading the loopback flag");
			return -1;
		}
		return *flag ? 1 : 0;
	});
}

} // extern "C"
