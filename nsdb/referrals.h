// SPDX-License-Identifier: MIT
// The NSDB queries take their answers from the NSDB they asked, never from a
// server a referral names: such a server was reached with none of the
// NSDB's security settings.
#pragma once

#include <ldap.h>

#include "nsdb/ldap_handles.h"

namespace fedfs::nsdb {

// search() (nsdb/ldap_walk.h) on a session that follows no referral.  A
// referral result, or a search reference among the entries, is logged at
// LOG_ERR under who and returned as LDAP_REFERRAL with res released, so
// that nothing of it is taken as an answer.  Chasing is switched off on
// the session first and stays off (a caller's session too).  Throws what
// search() throws.
int search_refusing_referrals(const char *who, LDAP *ld, const char *base, int scope,
			      const char *filter, const char *const *attrs,
			      unique_ldap_message &res);

// The check of search_refusing_referrals() on a search the caller made
// itself (with controls, say) on a session that follows no referral: rc,
// or LDAP_REFERRAL with res released and the referral logged.
int refuse_referrals(const char *who, LDAP *ld, int rc, unique_ldap_message &res);

} // namespace fedfs::nsdb
