// SPDX-License-Identifier: MIT
// The TLS steps of an attempt: the session's own TLS context (the server's
// certificate always verified, the stored CA file for this session only),
// the ldaps connection, and StartTLS; each handshake within the connect
// limit (tls_handshake_limit.h).  Failures are logged here.
#pragma once

#include <ldap.h>

#include "nsdb/bind_policy.h"

namespace fedfs::nsdb {

// Sets the session's TLS context before its first handshake, whatever
// ldap.conf, an ldaprc or LDAPTLS_* in the environment say.  A CA file
// stored as a relative path is refused (it would name whatever file lies
// in the current directory of each process), and so is one that another
// user could change (platform/trusted_file.h): the attempt ends with
// LDAP_PARAM_ERROR, and no other server is tried.
attempt_result set_up_tls(LDAP *ld, const char *certpath) noexcept;

// Connects an ldaps session now: the connection and its TLS handshake.
attempt_result open_ldaps(LDAP *ld) noexcept;

// StartTLS on a plain session.
attempt_result start_tls(LDAP *ld) noexcept;

// The handshake of StartTLS once the server accepted the request.
attempt_result finish_start_tls(LDAP *ld) noexcept;

} // namespace fedfs::nsdb
