// SPDX-License-Identifier: MIT
#include "server_limits.h"

#include <ldap.h>

#include "library_log.h"

namespace fedfs::tool {

bool stopped_by_a_limit(int code)
{
	return code == LDAP_SIZELIMIT_EXCEEDED || code == LDAP_ADMINLIMIT_EXCEEDED;
}

std::string limit_message(const nsdb_target &nsdb, const std::string &what, int code)
{
	return limit_message(nsdb, what, code, library_reason());
}

std::string limit_message(const nsdb_target &nsdb, const std::string &what, int code,
			  const std::string &reason)
{
	// A limit of the library's own on what it takes from a server is no
	// setting of the server's: the library's line names it.
	if (reason.find(", the limit of one ") != std::string::npos)
		return "the NSDB " + nsdb.text() + " sent more than the library takes, which "
		       "stopped " + what + ": " + reason;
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

std::string answer_limit_hint(const std::string &reason)
{
	const bool stopped = reason.find("the NSDB's answer ") != std::string::npos ||
			     reason.find("did not answer in full within") != std::string::npos;
	return stopped ? ": " + reason : std::string();
}

} // namespace fedfs::tool
