// SPDX-License-Identifier: MIT
// One attempt to open a bound session on one server of an NSDB, as a value
// the failover code runs, and its steps: a fresh session with the options
// every session gets, its TLS, and its bind.
#pragma once

#include <sys/time.h>

#include <ldap.h>

#include "nsdb/bind_policy.h"
#include "nsdb/connect_settings.h"
#include "nsdb/ldap_handles.h"
#include "settings/nsdb_extension.h"

namespace fedfs::nsdb {

// What an attempt needs; it owns none of it.
struct connection_attempt {
	const settings::server_address *server;
	const stored_settings *settings;
	const char *binddn; // the bind DN and password in use (may be NULL)
	const char *bindpw;
	// Another server is left to try: a server that does not answer
	// StartTLS or the bind within the connect limit then counts as
	// unreachable (a stopped one accepts the connection and never
	// answers); the session keeps its operation limit afterwards.
	bool more_servers;

	const char *host() const noexcept { return server->host.c_str(); }
	int port() const noexcept { return server->port; }
	connection_mode mode() const noexcept { return mode_of(*settings, server->port); }
};

// The session of an attempt while its steps run.
struct attempt_session {
	unique_ldap ld;
	// The session's operation limit, which the first answers may have
	// shortened.
	struct timeval operation_limit{-1, -1};
};

// The steps, in the order run_attempt() takes them; each logs its own
// failure.  Throw std::bad_alloc.

// A fresh session for the attempt's URI: protocol version 3, no referral
// followed, the time limits, and the TLS context where the mode is secure.
attempt_result open_session(const connection_attempt &a, attempt_session &session);

// The ldaps connection, or StartTLS, where the mode asks.
attempt_result secure_session(const connection_attempt &a, LDAP *ld);

// Kerberos where the settings name it, and nothing else; otherwise the
// simple bind, then the SASL bind where the server refused the simple
// method.
attempt_result bind_session(const connection_attempt &a, LDAP *ld);

// What follows the simple bind's result rc: the SASL bind where the server
// refused the simple method, else the policy's word.
attempt_result after_simple_bind(const connection_attempt &a, LDAP *ld, int rc);

// The bound session to out, with its operation limit again.
void hand_out(const connection_attempt &a, attempt_session &session, unique_ldap &out) noexcept;

// The whole attempt; on success the bound session is stored in out.
attempt_result run_attempt(const connection_attempt &a, unique_ldap &out);

// Only an anonymous caller falls back to the stored credentials, and only
// once: the second attempt has a bind DN in use.
bool stored_credentials_follow(const connection_attempt &a, const attempt_result &result);

// The attempt again from a fresh session, with the stored credentials.
attempt_result with_stored_credentials(const connection_attempt &a, unique_ldap &out);

// One server: the attempt with the caller's credentials, then, for an
// anonymous caller whose bind was refused, once more with the stored ones.
attempt_result connect_server(const settings::server_address &server,
			      const stored_settings &settings, const char *binddn,
			      const char *bindpw, bool more_servers, unique_ldap &out);

} // namespace fedfs::nsdb
