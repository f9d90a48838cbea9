// SPDX-License-Identifier: MIT
#include "nsdb/connect_settings.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <syslog.h>

#include "fedfs.h"
#include "nsdb/result_codes.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "platform/repository_error.h"
#include "platform/repository_file.h"
#include "settings/stored_settings.h"

namespace fedfs::nsdb {
namespace {

// No repository file at all (one that cannot be created, for a user
// without the right to): nothing is stored for any NSDB.
bool no_repository_file()
{
	struct stat st;
	return stat(platform::repository_path().c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

int read_stored_settings(const char *host, int port, bool &loopback, stored_settings &s)
{
	platform::set_repository_error(platform::repository_error::none);
	settings::connection_settings stored;
	const settings::read_result result =
		settings::read_connection_settings(host, port, stored);
	loopback = stored.loopback;
	if (loopback)
		host = "localhost";
	if (result == settings::read_result::nothing_stored)
		return LDAP_SUCCESS;
	if (result == settings::read_result::failed) {
		const platform::repository_error why = platform::last_error();
		if (why == platform::repository_error::not_found ||
		    why == platform::repository_error::type_mismatch || no_repository_file())
			return LDAP_SUCCESS;
		const bool no_memory = why == platform::repository_error::no_memory ||
				       why == platform::repository_error::none;
		platform::log_message(LOG_ERR,
				      "nsdb_connect: the stored settings of %s:%d cannot be read "
				      "(%s); not connecting without them\n",
				      host, port,
				      why == platform::repository_error::none
					      ? "out of memory"
					      : platform::last_error_text());
		return no_memory ? LDAP_NO_MEMORY : LDAP_LOCAL_ERROR;
	}
	const settings::credential_record &c = stored.credentials;
	s.security = c.sectype ? sectype_to_int(c.sectype.get()) : 0;
	s.certpath.reset(dup_cstr_or_null(c.certpath.get()));
	s.binddn.reset(dup_cstr_or_null(c.binddn.get()));
	s.bindpw.reset(dup_cstr_or_null(c.bindpw.get()));
	s.extension = std::move(stored.extension);
	return LDAP_SUCCESS;
}

} // namespace fedfs::nsdb
