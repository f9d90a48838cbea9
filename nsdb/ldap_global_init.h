// SPDX-License-Identifier: MIT
// libldap's global state, set up once for the process before the library's
// first use of it.
#pragma once

namespace fedfs::nsdb {

// libldap reads ldap.conf and sets up its global options and their lock at
// the first call that needs them, with nothing to stop two threads doing
// it at once: the first sessions of several threads would race there.  The
// library calls this before it asks libldap for a session or a global
// option; only the first call does anything.
void ensure_ldap_initialized() noexcept;

} // namespace fedfs::nsdb
