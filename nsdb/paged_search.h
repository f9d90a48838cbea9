// SPDX-License-Identifier: MIT
// Searches that take their results a page at a time (the simple paged
// results control, RFC 2696) where the server advertises the control: a
// server that limits the entries of each search (389 Directory Server's
// size and look-through limits) then still gives every entry.
#pragma once

#include <functional>

#include <ldap.h>

namespace fedfs::nsdb {

// Entries asked for in one page: well below the smallest size limit a
// server ships with (500 on OpenLDAP), so that a server limiting each page
// is not stopped by it.
inline constexpr int paged_results_page_size = 200;

// Whether the server's root entry lists the paged results control among its
// supportedControl values.  A root entry that cannot be read counts as no.
// Throws std::bad_alloc when memory runs out.
bool advertises_paged_results(LDAP *ld);

// One subtree search, page by page when the server advertises the control,
// else in one piece.  on_page(result) sees each page's result message, with
// its entries in the server's order.  Returns the code of the last page: 0
// once every page came, or the code that stopped the search (the page that
// brought it is still shown to on_page when the server sent one).  Uses the
// session's own time and size limits.  Referrals are refused as by
// search_refusing_referrals() (nsdb/referrals.h), logged under who.
int search_in_pages(const char *who, LDAP *ld, const char *base, int scope, const char *filter,
		    const char *const *attrs,
		    const std::function<void(LDAPMessage *)> &on_page);

} // namespace fedfs::nsdb
