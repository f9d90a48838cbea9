// Reading the stored connection settings of one NSDB (its credential
// group), and the number of a security type name.
#include <fedfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <syslog.h>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/log.h"
#include "platform/message_catalog.h"
#include "platform/passphrase_prompt.h"
#include "platform/repository.h"
#include "settings/settings_values.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

using unique_info = std::unique_ptr<nsdb_info_t, c_release<fedfs_zorb_lookup_free>>;

// One property of the credential group, read on its own; nothing (logged)
// when it is missing or holds no string value.
std::optional<platform::property> read_credential(const std::string &group,
						  const char *name)
{
	std::optional<platform::property> prop =
		platform::read_property(platform::client_instance, group, name);
	if (prop && prop->first_string() != nullptr)
		return prop;
	platform::log_message(LOG_WARNING,
			      "FedFS failed to find %s property in pg %s:%s\n",
			      name, group.c_str(), platform::last_error_text());
	return std::nullopt;
}

// The pass phrase of binddn typed at the terminal, or NULL.
char *prompt_for_password(const std::string &binddn)
{
	const std::string prompt =
		platform::fill_prompt(platform::catalog_text("Enter password for %s:"), binddn);
	unique_secret typed = platform::read_passphrase(prompt.c_str());
	if (!typed)
		return nullptr;
	return copy_or_null(typed.get());
}

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

nsdb_info_t *fedfs_zorb_lookup(const char *host, int port, int prompt)
{
	return at_boundary<nsdb_info_t *>(nullptr, nullptr, [&]() -> nsdb_info_t * {
		if (host == nullptr)
			return nullptr;
		std::string group = fedfs_zorb_get_pg(host, port);
		unique_info info(calloc_array<nsdb_info_t>(1));

		// Each property read is released (and wiped) before the next.
		std::string binddn;
		{
			auto prop = read_credential(group, "binddn");
			if (!prop)
				return nullptr;
			binddn = *prop->first_string();
			info->binddn = dup_cstr(binddn);
		}
		{
			auto prop = read_credential(group, "bindpw");
			if (!prop)
				return nullptr;
			const std::string &pw = *prop->first_string();
			if (!is_unset(pw))
				info->bindpw = dup_cstr(pw);
			else if (prompt != 0)
				info->bindpw = prompt_for_password(binddn);
		}
		for (const char *name : {"sectype", "certpath"}) {
			auto prop = read_credential(group, name);
			if (!prop)
				return nullptr;
			const std::string &v = *prop->first_string();
			char *copy = is_unset(v) ? nullptr : dup_cstr(v);
			if (std::strcmp(name, "sectype") == 0)
				info->sectype = copy;
			else
				info->certpath = copy;
		}
		{
			auto prop = read_credential(group, "nce");
			if (!prop)
				return nullptr;
			info->nce = dup_cstr(*prop->first_string());
		}
		return info.release();
	});
}

void fedfs_zorb_lookup_free(nsdb_info_t *info)
{
	if (info == nullptr)
		return;
	std::free(info->binddn);
	free_secret(info->bindpw);
	std::free(info->sectype);
	std::free(info->certpath);
	std::free(info->nce);
	std::free(info);
}

int sectype_to_int(const char *sectype)
{
	if (sectype == nullptr)
		return -1;
	if (std::strcmp(sectype, "FEDFS_SEC_TLS") == 0)
		return 1;
	if (std::strcmp(sectype, "FEDFS_SEC_NONE") == 0)
		return 0;
	return -1;
}

} // extern "C"
