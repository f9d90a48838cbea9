// SPDX-License-Identifier: MIT
#include "server_limits.h"

#include <ldap.h>

namespace fedfs::tool {

bool stopped_by_a_limit(int code)
{
	return code == LDAP_SIZELIMIT_EXCEEDED || code == LDAP_ADMINLIMIT_EXCEEDED;
}

std::string limit_message(const nsdb_target &nsdb, const std::string &what, int code)
{
	const bool size = code == LDAP_SIZELIMIT_EXCEEDED;
	std::string settings =
		size ? "OpenLDAP: olcSizeLimit, or olcLimits for this reader; "
		       "389 Directory Server: nsslapd-sizelimit"
		     : "389 Directory Server: nsslapd-lookthroughlimit; "
		       "OpenLDAP: the size.unchecked of olcLimits";
	return "the NSDB " + nsdb.text() + " stopped " + what + " at its " +
	       (size ? "size limit" : "administrative limit") + ": " + ldap_reason(code) +
	       "; its administrator can raise the limit (" + settings +
	       "), or bind with -D as a user the limit does not hold";
}

} // namespace fedfs::tool
