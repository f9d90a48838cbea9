// Reading and writing the further settings of an NSDB (its replicas, its
// SASL mechanism, keytab and principal) in its credential group.
#include <fedfs.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <syslog.h>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "platform/repository_kept.h"
#include "settings/nsdb_extension.h"
#include "settings/settings_values.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

using unique_ext_info = std::unique_ptr<nsdb_ext_info_t, c_release<fedfs_zorb_ext_free>>;

char *copy_unless_empty(const std::string &s) { return s.empty() ? nullptr : dup_cstr(s); }

nsdb_ext_info_t *to_info(const extension_record &r)
{
	unique_ext_info info(calloc_array<nsdb_ext_info_t>(1));
	info->replicas = calloc_array<char *>(r.replicas.size() + 1);
	for (size_t i = 0; i < r.replicas.size(); ++i)
		info->replicas[i] = dup_cstr(r.replicas[i]);
	info->sasl_mech = copy_unless_empty(r.sasl_mech);
	info->keytab = copy_unless_empty(r.keytab);
	info->principal = copy_unless_empty(r.principal);
	return info.release();
}

extension_record from_info(const nsdb_ext_info_t &info)
{
	extension_record r;
	for (char **p = info.replicas; p != nullptr && *p != nullptr; ++p)
		r.replicas.emplace_back(*p);
	auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
	r.sasl_mech = text(info.sasl_mech);
	r.keytab = text(info.keytab);
	r.principal = text(info.principal);
	return r;
}

std::vector<platform::property_value> string_values(const std::vector<std::string> &texts)
{
	std::vector<platform::property_value> values;
	for (const std::string &t : texts)
		values.emplace_back(std::in_place_type<std::string>, t);
	// A property holds at least one value: "" is the stored "none".
	if (values.empty())
		values.emplace_back(std::in_place_type<std::string>);
	return values;
}

// The four properties in one commit: a reader sees the old settings or the
// new ones, never a mixture.  Repeated when the group changed meanwhile,
// each property changed or created as the group then holds it.
bool write_extension(platform::repository &repo, platform::property_group &group,
		     const extension_record &r)
{
	const std::pair<std::string_view, std::vector<std::string>> properties[] = {
		{replicas_property, r.replicas},
		{sasl_mech_property, {r.sasl_mech}},
		{keytab_property, {r.keytab}},
		{principal_property, {r.principal}},
	};
	platform::transaction tx(repo);
	for (;;) {
		if (!tx.start(group))
			return false;
		for (const auto &[name, texts] : properties) {
			const auto action = repo.get_property(group, name)
						    ? platform::entry_action::change
						    : platform::entry_action::create;
			if (!tx.add_entry(action, name, platform::value_kind::string,
					  string_values(texts)))
				return false;
		}
		int committed = tx.commit();
		if (committed != 0)
			return committed == 1;
		tx.reset();
		if (!repo.update_group(group))
			return false;
	}
}

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

int fedfs_zorb_ext_lookup(const char *host, int port, nsdb_ext_info_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	return at_boundary(-1, -1, [&] {
		if (host == nullptr || out == nullptr)
			return -1;
		const std::string group = fedfs_zorb_get_pg(host, port);
		std::vector<std::optional<platform::group_contents>> groups;
		extension_record record;
		if (!platform::read_groups(platform::client_instance, {group}, groups) ||
		    (groups.front() && !take_extension(*groups.front(), record))) {
			platform::log_message(LOG_WARNING, "FedFS failed to read pg %s:%s\n",
					      group.c_str(), platform::last_error_text());
			return -1;
		}
		if (!groups.front())
			return 1;
		*out = to_info(record);
		return 0;
	});
}

void fedfs_zorb_ext_free(nsdb_ext_info_t *info)
{
	if (info == nullptr)
		return;
	for (char **p = info->replicas; p != nullptr && *p != nullptr; ++p)
		std::free(*p);
	std::free(info->replicas);
	std::free(info->sasl_mech);
	std::free(info->keytab);
	std::free(info->principal);
	std::free(info);
}

int fedfs_zorb_ext_update(const char *host, int port, const nsdb_ext_info_t *info)
{
	return at_boundary(-1, -1, [&] {
		if (host == nullptr || info == nullptr)
			return -1;
		extension_record record = from_info(*info);
		if (std::string why = refusal(record); !why.empty()) {
			platform::log_message(LOG_WARNING,
					      "fedfs_zorb_ext_update: %s; nothing was stored\n",
					      why.c_str());
			return -1;
		}
		const std::string group_name = fedfs_zorb_get_pg(host, port);
		std::optional<client_service> cs = open_client_service();
		std::optional<platform::property_group> group;
		if (cs)
			group = cs->repo.get_group(cs->svc, group_name);
		if (!group && cs && platform::last_error() == platform::repository_error::not_found) {
			platform::log_message(LOG_WARNING,
					      "fedfs_zorb_ext_update: no settings are stored for "
					      "%s:%d; store them first (fedfs_zorb_update)\n",
					      host, port);
			return -1;
		}
		if (!group || !write_extension(cs->repo, *group, record)) {
			platform::log_message(LOG_WARNING,
					      "FedFS failed to add property to pg %s:%s\n",
					      group_name.c_str(), platform::last_error_text());
			return -1;
		}
		return 0;
	});
}

} // extern "C"
