// SPDX-License-Identifier: MIT
// Searches that take their results a page at a time (the simple paged
// results control, RFC 2696) where the server advertises the control: a
// server that limits the entries of each search (389 Directory Server's
// size and look-through limits) then still gives every entry.
#pragma once

#include <functional>

#include <ldap.h>

#include "nsdb/answer_limits.h"
#include "nsdb/ldap_walk.h"

namespace fedfs::nsdb {

// Entries asked for in one page: well below the smallest size limit a
// server ships with (500 on OpenLDAP), so that a server limiting each page
// is not stopped by it.
inline constexpr int paged_results_page_size = 200;

// Whether the server's root entry lists the paged results control among its
// supportedControl values, read under budget.  A root entry that cannot be
// read counts as no (budget.broken() tells a broken limit).  Throws
// std::bad_alloc when memory runs out.
bool advertises_paged_results(answer_budget &budget, LDAP *ld, attribute_buffers &buffers);

// One search, page by page when the server advertises the control, else in
// one piece, held as a whole to budget: its limits and its deadline however
// many pages it takes, at most most_pages of them, each asking for the next
// with a cookie other than the last (nsdb/answer_limits.h).  on_entry sees
// each entry in the server's order as it comes (nsdb/bounded_search.h).
// Returns the code of the last page: 0 once every page came, or the code
// that stopped the search (the entries that came before have been seen), a
// broken limit's among them.  Uses the session's own time and size limits
// for each page.  Referrals are refused as by search_refusing_referrals()
// (nsdb/referrals.h), logged under the budget's who.
int search_in_pages(answer_budget &budget, LDAP *ld, const char *base, int scope,
		    const char *filter, const char *const *attrs, attribute_buffers &buffers,
		    const std::function<void(entry_reader &)> &on_entry);

} // namespace fedfs::nsdb
