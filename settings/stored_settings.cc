#include "settings/stored_settings.h"

#include <new>
#include <optional>
#include <vector>

#include <syslog.h>

#include "platform/log.h"
#include "platform/repository_error.h"
#include "platform/repository_kept.h"
#include "settings/settings_values.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

using platform::group_contents;
using read_groups_result = std::vector<std::optional<group_contents>>;

void log_missing(const char *property, const std::string &group)
{
	platform::log_message(LOG_WARNING, "FedFS failed to find %s property in pg %s:%s\n",
			      property, group.c_str(), platform::last_error_text());
}

void log_loopback_missing()
{
	platform::log_message(LOG_WARNING, "FedFS failed to find force_loopback property:%s\n",
			      platform::last_error_text());
}

// The first string value of a property of the group; nullptr, logged, when
// the property is missing or holds no string.
const std::string *credential_value(const group_contents &g, const std::string &group,
				    const char *name)
{
	const platform::property *prop = g.find(name);
	const std::string *value = prop != nullptr ? prop->first_string() : nullptr;
	if (value == nullptr)
		log_missing(name, group);
	return value;
}

char *copy_unless_unset(const std::string &v) { return is_unset(v) ? nullptr : dup_cstr(v); }

// The record of a credential group as read: the properties are taken in
// the order binddn, bindpw, sectype, certpath, nce, and the first one
// missing ends it.  A copy that cannot be made throws std::bad_alloc: a
// record with a field silently NULL would read as a setting not made.
read_result take_credentials(const std::optional<group_contents> &g, const std::string &group,
			     credential_record &out)
{
	if (!g) {
		platform::set_repository_error(platform::repository_error::not_found);
		log_missing("binddn", group);
		return read_result::nothing_stored;
	}
	credential_record r;
	const std::string *binddn = credential_value(*g, group, "binddn");
	if (binddn == nullptr)
		return read_result::failed;
	r.binddn.reset(dup_cstr(*binddn));
	const std::string *bindpw = credential_value(*g, group, "bindpw");
	if (bindpw == nullptr)
		return read_result::failed;
	r.bindpw_unset = is_unset(*bindpw);
	r.bindpw.reset(copy_unless_unset(*bindpw));
	const std::string *sectype = credential_value(*g, group, "sectype");
	if (sectype == nullptr)
		return read_result::failed;
	r.sectype.reset(copy_unless_unset(*sectype));
	const std::string *certpath = credential_value(*g, group, "certpath");
	if (certpath == nullptr)
		return read_result::failed;
	r.certpath.reset(copy_unless_unset(*certpath));
	const std::string *nce = credential_value(*g, group, "nce");
	if (nce == nullptr)
		return read_result::failed;
	r.nce.reset(dup_cstr(*nce));
	out = std::move(r);
	return read_result::stored;
}

} // namespace

read_result read_credentials(const std::string &group, credential_record &out)
{
	read_groups_result groups;
	if (!platform::read_groups(platform::client_instance, {group}, groups)) {
		log_missing("binddn", group);
		return read_result::failed;
	}
	return take_credentials(groups.front(), group, out);
}

read_result read_connection_settings(const char *host, int port,
				     connection_settings &out) noexcept
{
	try {
		// Both candidate groups are read with the flag, so whichever the
		// flag chooses comes from the same read.
		std::string own = fedfs_zorb_get_pg(host, port);
		std::string local = fedfs_zorb_get_pg("localhost", port);
		read_groups_result groups;
		bool ok = own == local ? platform::read_groups(platform::client_instance,
							       {default_group, own}, groups)
				       : platform::read_groups(platform::client_instance,
							       {default_group, own, local},
							       groups);
		if (!ok) {
			log_loopback_missing();
			log_missing("binddn", own);
			return read_result::failed;
		}
		std::optional<bool> flag;
		if (!groups[0])
			platform::set_repository_error(platform::repository_error::not_found);
		else if (const platform::property *p = groups[0]->find("force_loopback"))
			flag = p->first_boolean();
		if (!flag)
			log_loopback_missing();
		out.loopback = flag.value_or(false);
		const std::optional<group_contents> &chosen =
			out.loopback ? groups.back() : groups[1];
		const std::string &name = out.loopback ? local : own;
		read_result result = take_credentials(chosen, name, out.credentials);
		if (result == read_result::stored && !take_extension(*chosen, out.extension)) {
			platform::log_message(LOG_WARNING, "FedFS failed to read pg %s:%s\n",
					      name.c_str(), platform::last_error_text());
			out.credentials = {};
			return read_result::failed;
		}
		return result;
	} catch (const std::bad_alloc &) {
		// Never taken for a setting that is not there.
		platform::set_repository_error(platform::repository_error::no_memory);
		return read_result::failed;
	}
}

} // namespace fedfs::settings
