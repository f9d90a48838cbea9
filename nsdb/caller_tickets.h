// SPDX-License-Identifier: MIT
// Whom the caller's own Kerberos ticket cache speaks for: an NSDB whose
// settings name GSSAPI without a keytab is bound with it, so a session
// kept from such a bind may serve only calls made with the same cache and
// principal.
#pragma once

#include <string>

namespace fedfs::nsdb {

// The default ticket cache's full name and its principal, as
// "TYPE:NAME PRINCIPAL"; "" when there is no cache or no principal in it.
// Throws std::bad_alloc.
std::string caller_ticket_identity();

} // namespace fedfs::nsdb
