// SPDX-License-Identifier: MIT
#include "nsdb/referrals.h"

#include <string>

#include <syslog.h>

#include "nsdb/ldap_walk.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

// The first URL a referral names, for the log: text the server chose, so
// anything but printable ASCII is shown as '?'.
std::string first_url(LDAP *ld, LDAPMessage *res)
{
	std::string shown = "(no URL)";
	for (LDAPMessage *m = ldap_first_message(ld, res); m != nullptr;
	     m = ldap_next_message(ld, m)) {
		char **urls = nullptr;
		int type = ldap_msgtype(m);
		if (type == LDAP_RES_SEARCH_REFERENCE)
			(void)ldap_parse_reference(ld, m, &urls, nullptr, 0);
		else if (type == LDAP_RES_SEARCH_RESULT)
			(void)ldap_parse_result(ld, m, nullptr, nullptr, nullptr, &urls, nullptr,
						0);
		if (urls == nullptr)
			continue;
		if (urls[0] != nullptr) {
			shown.assign(urls[0]);
			for (char &c : shown)
				if (c < 0x20 || c > 0x7e)
					c = '?';
		}
		ber_memvfree(reinterpret_cast<void **>(urls));
		return shown;
	}
	return shown;
}

} // namespace

int search_refusing_referrals(const char *who, LDAP *ld, const char *base, int scope,
			      const char *filter, const char *const *attrs,
			      unique_ldap_message &res)
{
	(void)ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
	return refuse_referrals(who, ld, search(ld, base, scope, filter, attrs, res), res);
}

int refuse_referrals(const char *who, LDAP *ld, int rc, unique_ldap_message &res)
{
	if (rc != LDAP_REFERRAL && (!res || ldap_count_references(ld, res.get()) <= 0))
		return rc;
	platform::log_message(LOG_ERR,
			      "%s: the NSDB answered with a referral to %s; referrals are not "
			      "followed\n",
			      who, first_url(ld, res.get()).c_str());
	res.reset();
	return LDAP_REFERRAL;
}

} // namespace fedfs::nsdb
