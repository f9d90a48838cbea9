// SPDX-License-Identifier: MIT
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
#include "platform/trusted_file.h"
#include "settings/nsdb_extension.h"
#include "settings/nsdb_extension_group.h"
#include "settings/settings_failure.h"
#include "settings/settings_values.h"
#include "settings/stored_settings.h"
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

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

int fedfs_zorb_ext_lookup(const char *host, int port, nsdb_ext_info_t **out)
{
	if (out == nullptr)
		return -1;
	*out = nullptr;
	if (host == nullptr)
		return -1;
	return at_boundary(-1, -1, [&] {
		extension_record record;
		if (int found = read_nsdb_extension("the further settings", host, port, record);
		    found != 0)
			return found;
		*out = to_info(record);
		return 0;
	});
}

void fedfs_zorb_ext_free(nsdb_ext_info_t *info)
{
	if (info == nullptr)
		return;
	free_string_list(info->replicas);
	std::free(info->sasl_mech);
	std::free(info->keytab);
	std::free(info->principal);
	std::free(info);
}

int fedfs_zorb_ext_update(const char *host, int port, const nsdb_ext_info_t *info)
{
	if (host == nullptr || info == nullptr)
		return -1;
	return at_boundary(-1, -1, [&] {
		extension_record record = from_info(*info);
		if (std::string why = refusal(record); !why.empty()) {
			platform::log_message(LOG_WARNING,
					      "fedfs_zorb_ext_update: %s; nothing was stored\n",
					      why.c_str());
			return -1;
		}
		if (!record.keytab.empty()) {
			// As a CA file is (zorb_update.cc), and a warning for a
			// keytab that others may read.
			const platform::trusted_file_check check = platform::check_trusted_file(
				record.keytab, platform::trusted_file_kind::keytab);
			if (!check.usable && !check.absent) {
				platform::log_message(LOG_ERR,
						      "fedfs_zorb_ext_update: %s; nothing was "
						      "stored\n",
						      check.text.c_str());
				return -1;
			}
			if (check.usable && !check.text.empty())
				platform::log_message(LOG_WARNING, "fedfs_zorb_ext_update: %s\n",
						      check.text.c_str());
		}
		// A property holds at least one value: "" is the stored "none".
		std::vector<std::string_view> replicas(record.replicas.begin(),
						       record.replicas.end());
		if (replicas.empty())
			replicas.emplace_back();
		// The four in one commit: a reader sees the old settings or the
		// new ones, never a mixture.
		const property_write properties[] = {
			{replicas_property, replicas},
			string_property(sasl_mech_property, record.sasl_mech),
			string_property(keytab_property, record.keytab),
			string_property(principal_property, record.principal),
		};
		// Into the group that holds this NSDB's settings.
		return write_nsdb_properties("fedfs_zorb_ext_update", "the further settings", host,
					     port, properties)
			       ? 0
			       : -1;
	});
}

} // extern "C"
