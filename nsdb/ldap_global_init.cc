// SPDX-License-Identifier: MIT
#include "nsdb/ldap_global_init.h"

#include <mutex>

#include <ldap.h>

namespace fedfs::nsdb {
namespace {

constinit std::once_flag initialized;

} // namespace

void ensure_ldap_initialized() noexcept
{
	// Any global get sets the state up; its value is of no interest.
	std::call_once(initialized, [] {
		int version = 0;
		(void)ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
	});
}

} // namespace fedfs::nsdb
