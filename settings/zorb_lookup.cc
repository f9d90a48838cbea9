// SPDX-License-Identifier: MIT
// Reading the stored connection settings of one NSDB (its credential
// group), and the number of a security type name.
#include <fedfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/message_catalog.h"
#include "platform/passphrase_prompt.h"
#include "settings/settings_values.h"
#include "settings/stored_settings.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

using unique_info = std::unique_ptr<nsdb_info_t, c_release<fedfs_zorb_lookup_free>>;

// The pass phrase of binddn typed at the terminal, or NULL.
char *prompt_for_password(const std::string &binddn)
{
	const std::string prompt =
		platform::fill_prompt(platform::catalog_text("Enter password for %s:"), binddn);
	unique_secret typed = platform::read_passphrase(prompt.c_str());
	if (!typed)
		return nullptr;
	return dup_cstr(typed.get());
}

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

nsdb_info_t *fedfs_zorb_lookup(const char *host, int port, int prompt)
{
	if (host == nullptr)
		return nullptr;
	return at_boundary<nsdb_info_t *>(nullptr, nullptr, [&]() -> nsdb_info_t * {
		unique_info info(calloc_array<nsdb_info_t>(1));
		credential_record record;
		if (read_credentials(host, port, record) != read_result::stored)
			return nullptr;
		if (record.bindpw_unset && prompt != 0)
			record.bindpw.reset(prompt_for_password(
				record.binddn ? record.binddn.get() : ""));
		info->binddn = record.binddn.release();
		info->bindpw = record.bindpw.release();
		info->sectype = record.sectype.release();
		info->certpath = record.certpath.release();
		info->nce = record.nce.release();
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
