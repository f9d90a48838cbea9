// SPDX-License-Identifier: MIT
// Writing the client defaults: the default NSDB host or port, and the
// loopback flag.
#include <fedfs.h>

#include <cstring>
#include <vector>

#include <syslog.h>

#include "platform/boundary.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "settings/settings_failure.h"
#include "settings/settings_values.h"

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

int fedfs_set_default(const char *key, const char *value)
{
	if (key == nullptr || value == nullptr)
		return -1;
	return at_boundary(-1, -1, [&] {
		// A key that names neither writes nothing, yet still refreshes.
		std::vector<property_write> properties;
		if (std::strncmp(key, "hostname", 8) == 0)
			properties.push_back(string_property("hostname", value));
		if (std::strncmp(key, "port", 4) == 0)
			properties.push_back(string_property("port", value));
		std::optional<client_service> cs = open_client_service();
		if (!cs || write_group(*cs, {.group = default_group,
					     .refresh = true,
					     .properties = properties}) !=
				   write_outcome::written) {
			platform::log_message(LOG_WARNING,
					      "FedFS failed to update default pg: %s\n",
					      platform::last_error_text());
			describe_settings_failure("storing the default NSDB");
			return -1;
		}
		return 0;
	});
}

int fedfs_set_loopback(boolean_t flag)
{
	return at_boundary(-1, -1, [&] {
		// Changed, never created: a default group without it fails.
		const property_write loopback[] = {
			{"force_loopback", flag != B_FALSE, platform::entry_action::change}};
		std::optional<client_service> cs = open_client_service();
		if (!cs || write_group(*cs, {.group = default_group,
					     .properties = loopback}) !=
				   write_outcome::written) {
			platform::log_message(
				LOG_WARNING,
				"FedFS failed to write force_loopback property:%s\n",
				platform::last_error_text());
			describe_settings_failure("storing the loopback flag");
			return -1;
		}
		return 0;
	});
}

} // extern "C"
