// SPDX-License-Identifier: MIT
// The servers of a replicated NSDB tried in the manner of RFC 8305 ("happy
// eyeballs"), from the calling thread: the first server's attempt starts
// at once; while it has neither answered nor failed after the stagger
// delay, the next one starts beside it, and so on down the list; a server
// that refuses or fails moves the race on to the next at once.  The first
// attempt whose server answers goes on to StartTLS and the bind; the
// first to be bound wins and every other attempt is closed.
#pragma once

#include <vector>

#include "nsdb/bind_policy.h"
#include "nsdb/connect_settings.h"
#include "nsdb/ldap_handles.h"
#include "settings/nsdb_extension.h"

namespace fedfs::nsdb {

inline constexpr long default_stagger_delay_ms = 250;
// The environment variable that sets another delay, in milliseconds (0 to
// 60000; 0 starts every server at once).
inline constexpr const char stagger_delay_variable[] = "FEDFS_NSDB_STAGGER_MS";

// The delay in force: the one set_stagger_delay() gave, else the
// environment's, else the default.
long stagger_delay_ms() noexcept;

// Another delay for the process (tests); a negative value goes back to the
// environment's or the default.
void set_stagger_delay(long ms) noexcept;

// Races the attempts on servers of the NSDB whose own host is own, in
// their order,
// each with the same settings and credentials.  Every attempt connects,
// sends its first request (StartTLS where the mode asks; else the
// anonymous bind, or for a bind with credentials or Kerberos a Who am I?
// request, so that a password goes to the one server that answered) and
// waits for the answer without blocking the others; an ldaps attempt makes
// its connection and handshake in one step, which the others wait for.
// The answering attempt then finishes as a single attempt would, and may
// bind once more with the stored credentials.  A failure that another
// server would repeat (a refused bind, invalidCredentials above all) ends
// the whole connection.  Servers that had not answered when another won
// are remembered as unreachable.  The attempts together end within the
// longer of a new session's connect and operation limits from the start.  A line of the log names every server tried and what became of
// it, when more than one was.
attempt_result connect_staggered(const settings::server_address &own,
				 const std::vector<settings::server_address> &servers,
				 const stored_settings &settings, const char *binddn,
				 const char *bindpw, unique_ldap &out,
				 const settings::server_address *&answered);

} // namespace fedfs::nsdb
