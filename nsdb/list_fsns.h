// SPDX-License-Identifier: MIT
// FSN listing on an open session: the worker behind list_fsns() and
// list_fsns_ext(), shared inside the library.
#pragma once

#include <ldap.h>

namespace fedfs::nsdb {

// Lists the FSN UUIDs below base (its own entry included): the first
// fedfsFsnUuid value of each FSN entry (objectClass fedfsFsn), each UUID
// once, in either letter case, in the order first met.  Takes the entries
// a page at a time where the server advertises paged results.  Hands out a new
// NULL-terminated list (released with free_fsns) and its count with 0, or
// with 4 (sizeLimitExceeded) or 11 (adminLimitExceeded) for the entries
// that came before a limit stopped the search.  Any other search code
// comes back with nothing handed out.  Throws std::bad_alloc, having
// released everything made so far, when memory runs out.
int list_fsns_impl(LDAP *ld, const char *base, int *count, char ***out);

} // namespace fedfs::nsdb
