// SPDX-License-Identifier: MIT
#include "nsdb/bind_policy.h"

namespace fedfs::nsdb {

bool method_refused(int rc) noexcept
{
	switch (rc) {
	case LDAP_AUTH_METHOD_NOT_SUPPORTED:
	case LDAP_STRONG_AUTH_REQUIRED:
	case LDAP_CONFIDENTIALITY_REQUIRED:
	case LDAP_INAPPROPRIATE_AUTH:
	case LDAP_UNWILLING_TO_PERFORM:
		return true;
	default:
		return false;
	}
}

bool unreachable(int rc) noexcept
{
	return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR;
}

bool try_another_server(int rc) noexcept
{
	return unreachable(rc) || rc == LDAP_BUSY || rc == LDAP_UNAVAILABLE;
}

} // namespace fedfs::nsdb
