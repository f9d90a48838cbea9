// SPDX-License-Identifier: MIT
// Writing, deleting and listing the stored settings of NSDBs (their
// credential groups).
#include <fedfs.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <syslog.h>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/last_failure.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "platform/repository_error.h"
#include "platform/trusted_file.h"
#include "settings/settings_failure.h"
#include "settings/settings_values.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

void log_add_failure(const std::string &group, const char *error_text, const char *host,
		     int port)
{
	platform::log_message(LOG_WARNING,
			      "FedFS failed to add property to pg %s:%s\n",
			      group.c_str(), error_text);
	const std::string doing =
		"storing the settings of the NSDB " + std::string(host) + ":" + std::to_string(port);
	describe_settings_failure(doing.c_str());
}

// A CA file that is there must be one that no other user could change,
// or every connection would refuse it later: refused now, logged.  (One
// that is not there yet, or a path that is no absolute path, is stored;
// the connection says what is wrong with it.)
bool ca_file_may_be_stored(const char *certpath)
{
	if (certpath == nullptr || certpath[0] != '/')
		return true;
	const platform::trusted_file_check check =
		platform::check_trusted_file(certpath, platform::trusted_file_kind::ca_file);
	if (check.usable || check.absent)
		return true;
	platform::log_message(LOG_ERR, "fedfs_zorb_update: %s; nothing was stored\n",
			      check.text.c_str());
	return false;
}

struct listed_nsdb {
	unique_cstr hostname;
	unique_cstr portnum;
};

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

int fedfs_zorb_update(const char *host, int port, const nsdb_info_t *info)
{
	if (host == nullptr || info == nullptr || info->binddn == nullptr || info->nce == nullptr)
		return -1;
	return at_boundary(-1, -1, [&] {
		// Written to the group named for the host as DNS compares it,
		// unless that group holds another NSDB's settings.
		std::string group_name = credential_groups_of(host, port).primary;
		std::string port_string = port_text(port);
		if (!ca_file_may_be_stored(info->certpath))
			return -1;

		std::optional<client_service> cs = open_client_service();
		if (!cs) {
			log_add_failure(group_name, platform::last_error_text(), host, port);
			return -1;
		}

		auto or_empty = [](const char *s) { return s != nullptr ? s : ""; };
		const property_write properties[] = {
			string_property("hostname", host),
			string_property("port", port_string),
			string_property("nce", info->nce),
			string_property("binddn", info->binddn),
			string_property("bindpw", or_empty(info->bindpw)),
			string_property("sectype", or_empty(info->sectype)),
			string_property("certpath", or_empty(info->certpath)),
			string_property("read_authorization", "quorvan.zorb.read.fedfs"),
			string_property("value_authorization", "quorvan.zorb.value.fedfs"),
		};
		write_outcome outcome = write_group(
			*cs, {.group = group_name,
			      .add_with_type = credential_group_type,
			      .refresh = true,
			      .properties = properties,
			      .may_write = [&](platform::repository &repo,
					       const platform::property_group &g) {
				      return group_holds_nsdb(repo, g, host, port);
			      }});
		if (outcome == write_outcome::written)
			return 0;
		log_add_failure(group_name, platform::last_error_text(), host, port);
		return outcome == write_outcome::no_group ? -1 : 1;
	}, zero_is_success);
}

int fedfs_zorb_delete(const char *host, int port)
{
	if (host == nullptr)
		return -1;
	return at_boundary(-1, -1, [&] {
		// Every group of this NSDB's, under either name; never a group
		// that holds another NSDB's settings.
		credential_group_names names = credential_groups_of(host, port);
		// A delete creates no repository: where none is, no group is
		// either, and that is what it reports.
		std::optional<client_service> cs =
			open_client_service(platform::when_absent::report);
		if (!cs && platform::last_error() == platform::repository_error::not_found)
			platform::set_repository_error(platform::repository_error::not_found);
		std::string failure;
		bool deleted = false;
		for (const std::string *name : {&names.primary, &names.given}) {
			if (!cs || (name == &names.given && names.given == names.primary))
				break;
			std::optional<platform::property_group> group =
				cs->repo.get_group(cs->svc, *name);
			bool ok = group && group_holds_nsdb(cs->repo, *group, host, port) &&
				  cs->repo.delete_group(*group);
			deleted = deleted || ok;
			if (!ok && failure.empty() &&
			    (group || platform::last_error() != platform::repository_error::not_found))
				failure = platform::last_error_text();
		}
		if (!deleted) {
			platform::log_message(LOG_WARNING,
					      "FedFS failed to delete pg %s:%s\n",
					      names.primary.c_str(),
					      failure.empty() ? platform::last_error_text()
							      : failure.c_str());
			const std::string nsdb = std::string(host) + ":" + std::to_string(port);
			if (failure.empty())
				describe_settings_failure(
					("deleting the settings of the NSDB " + nsdb).c_str(),
					("no settings are stored for the NSDB " + nsdb).c_str());
			else
				platform::describe_last_failure(
					"deleting the settings of the NSDB %s failed: %s", nsdb.c_str(),
					failure.c_str());
			return -1;
		}
		return 0;
	});
}

int fedfs_zorb_list(struct nsdb_list **out)
{
	if (out == nullptr)
		return 0;
	return at_boundary(0, 0, [&] {
		// A listing creates no repository: none lists nothing.
		std::optional<client_service> cs =
			open_client_service(platform::when_absent::report);
		if (!cs)
			return 0;
		std::optional<platform::group_iterator> groups =
			cs->repo.groups_of_type(cs->svc, credential_group_type);
		if (!groups)
			return 0;

		std::vector<listed_nsdb> found;
		platform::property_group group;
		while (groups->next(group) == 1) {
			if (group.name.compare(0, 5, "cred_") != 0)
				continue;
			found.push_back({get_pg_value(cs->repo, group, "hostname"),
					 get_pg_value(cs->repo, group, "port")});
		}
		if (found.empty())
			return 0;

		// The records themselves, side by side, as the caller frees them.
		auto *records = calloc_array<struct nsdb_list>(found.size());
		for (std::size_t i = 0; i < found.size(); i++) {
			records[i].hostname = found[i].hostname.release();
			records[i].portnum = found[i].portnum.release();
		}
		*out = records;
		return static_cast<int>(found.size());
	});
}

} // extern "C"
