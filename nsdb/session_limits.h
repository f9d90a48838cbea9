// SPDX-License-Identifier: MIT
// Time limits of the sessions the library opens, so that a stopped or
// black-holed NSDB ends a call with an error instead of hanging it.
#pragma once

#include <sys/time.h>

#include <ldap.h>

namespace fedfs::nsdb {

// Connecting to each address of the NSDB.
inline constexpr long default_connect_limit_ms = 5000;
// Each operation, the binds and StartTLS included; searches also ask the
// server for this limit (rounded up to whole seconds).
inline constexpr long default_operation_limit_ms = 30000;

// Sets the limits on a new session: LDAP_OPT_NETWORK_TIMEOUT,
// LDAP_OPT_TIMEOUT and LDAP_OPT_TIMELIMIT, each only where ldap.conf, an
// ldaprc, the LDAP* environment variables (LDAPNETWORK_TIMEOUT,
// LDAPTIMEOUT, LDAPTIMELIMIT) or the program's global options have not set
// it already.  The TLS handshake of an ldaps session is bounded by the
// connect limit through connect_within_limit (tls_handshake_limit.h).
void apply_session_limits(LDAP *ld) noexcept;

// The operation limit in force on a session as a timeout record, for the
// entry points that apply one to their own session; {-1, -1} (no limit)
// when none is set.
struct timeval session_operation_limit(LDAP *ld) noexcept;

// The connect and operation limits apply_session_limits() gives a new
// session, in milliseconds (the program's global options, ldap.conf and
// the environment first); -1 where there is none.
struct new_session_limits {
	long connect_ms;
	long operation_ms;
};
new_session_limits limits_of_new_session() noexcept;

// Other defaults for every session opened afterwards, in milliseconds
// (tests shorten them); a value of 0 restores the built-in one.
void set_default_session_limits(long connect_ms, long operation_ms) noexcept;

} // namespace fedfs::nsdb
