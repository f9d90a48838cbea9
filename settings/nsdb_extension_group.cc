// SPDX-License-Identifier: MIT
#include "settings/nsdb_extension_group.h"

#include <optional>
#include <string>

#include <syslog.h>

#include "platform/log.h"
#include "platform/repository.h"
#include "platform/repository_kept.h"
#include "settings/settings_failure.h"
#include "settings/stored_settings.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

std::string nsdb_text(const char *host, int port)
{
	return std::string(host) + ":" + std::to_string(port);
}

} // namespace

int read_nsdb_extension(const char *what, const char *host, int port, extension_record &record)
{
	const credential_group_names names = credential_groups_of(host, port);
	platform::groups_read groups;
	const platform::group_contents *group = nullptr;
	bool ok = platform::read_groups(platform::client_instance,
					{names.primary, other_name(names.given, names.primary)}, groups);
	if (ok)
		group = nsdb_group(groups.named(), host, port);
	if (!ok || (group != nullptr && !take_extension(*group, record))) {
		platform::log_message(LOG_WARNING, "FedFS failed to read pg %s:%s\n",
				      group != nullptr ? group->name.c_str() : names.primary.c_str(),
				      platform::last_error_text());
		describe_settings_failure(
			(std::string("reading ") + what + " of the NSDB " + nsdb_text(host, port))
				.c_str());
		return -1;
	}
	return group == nullptr ? 1 : 0;
}

bool write_nsdb_properties(const char *function, const char *what, const char *host, int port,
			   std::span<const property_write> properties)
{
	const credential_group_names names = credential_groups_of(host, port);
	// These properties go into a group that must be there already: where
	// no repository is, none is made, and no group is found.
	std::optional<client_service> cs = open_client_service(platform::when_absent::report);
	write_outcome outcome = write_outcome::no_group;
	const std::string *group_name = &names.primary;
	for (const std::string *name : {&names.primary, &names.given}) {
		if (!cs || (name == &names.given && names.given == names.primary))
			break;
		group_name = name;
		outcome = write_group(*cs, {.group = *name,
					    .properties = properties,
					    .may_write = [&](platform::repository &repo,
							     const platform::property_group &g) {
						    return group_holds_nsdb(repo, g, host, port);
					    }});
		if (outcome != write_outcome::no_group ||
		    platform::last_error() != platform::repository_error::not_found)
			break;
	}
	if (outcome == write_outcome::written)
		return true;
	if (outcome == write_outcome::no_group &&
	    platform::last_error() == platform::repository_error::not_found) {
		platform::log_message(LOG_WARNING,
				      "%s: no settings are stored for %s:%d; store them first "
				      "(fedfs_zorb_update)\n",
				      function, host, port);
		return false;
	}
	platform::log_message(LOG_WARNING, "FedFS failed to add property to pg %s:%s\n",
			      group_name->c_str(), platform::last_error_text());
	describe_settings_failure(
		(std::string("storing ") + what + " of the NSDB " + nsdb_text(host, port)).c_str());
	return false;
}

} // namespace fedfs::settings
