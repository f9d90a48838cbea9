// SPDX-License-Identifier: MIT
// The sessions kept behind the plain calls (list_nces, nsdb_lookup,
// list_fsns, nsdb_add, nsdb_remove): a plain call asks for a session of its
// NSDB, works on it and gives it back, and the next plain call of the same
// NSDB and bind identity takes it again instead of connecting and binding
// anew.  A call that finds none opens one with nsdb_connect(), as every
// plain call did before.
//
// A session is kept for its NSDB (host and port, as the caller names it),
// its bind identity (the caller's bind DN and password, the stored
// credentials, the Kerberos principal) and the NSDB's stored settings (the
// security type and CA file among them); the password and the settings are
// kept as a keyed hash (platform/keyed_hash.h), never as text.  A kept
// session is lent to one call at a time and only to a call of the same
// NSDB, identity and settings.  When the stored settings of an NSDB change,
// its next call closes every session kept for it, and a session lent out
// at that moment is closed when it comes back.
//
// Bounds: an NSDB keeps at most as many idle sessions as it had sessions
// lent out at once lately (within the idle time: never more than the
// threads that used it), and at most most_idle_sessions; a session idle for
// kept_session_idle_seconds is closed by the next plain call of the process
// (the library starts no thread).  FEDFS_NSDB_KEEP_SESSIONS=0 (or "no",
// "off", "false") switches the keeping off: each plain call then opens and
// closes a session of its own.
//
// After fork() the child keeps none of its parent's sessions: their
// descriptors in the child are replaced by /dev/null at once, so that
// nothing the child does speaks on the parent's connections or closes
// them, and the child opens sessions of its own.
//
// A session found closed by the server when it is taken (the server
// restarted, or closed it while idle) is closed quietly and another taken.
// A read (session_use::read) whose kept session turns out dead before any
// answer came (nsdb/answers_seen.h) is made once more on a fresh session;
// an update is never sent twice.  A session that fails that way retires
// the other sessions kept for its NSDB, which are likely dead too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <ldap.h>

#include "nsdb/answers_seen.h"

namespace fedfs::nsdb {

inline constexpr int kept_session_idle_seconds = 60;
inline constexpr std::size_t most_idle_sessions = 32;
inline constexpr const char keep_sessions_variable[] = "FEDFS_NSDB_KEEP_SESSIONS";

enum class session_use { read, update };

struct kept_session;

// A session lent to one plain call.  Closed when it goes unless the call
// gave it back with give_back().
class lent_session {
public:
	lent_session() noexcept = default;
	lent_session(lent_session &&other) noexcept { *this = std::move(other); }
	lent_session &operator=(lent_session &&other) noexcept;
	lent_session(const lent_session &) = delete;
	lent_session &operator=(const lent_session &) = delete;
	~lent_session();

	LDAP *get() const noexcept { return ld_; }
	explicit operator bool() const noexcept { return ld_ != nullptr; }
	// It was kept from an earlier call (and may have died since).
	bool reused() const noexcept { return reused_; }

private:
	friend lent_session lend_session(const char *, int, const char *, const char *,
					 session_use, bool);
	friend void give_back(lent_session &, int) noexcept;
	void close() noexcept;

	LDAP *ld_ = nullptr;
	kept_session *record_ = nullptr; // its place among the kept, or NULL
	bool reused_ = false;
};

// A session of host:port bound as binddn and bindpw (either may be NULL,
// as for nsdb_connect()) for a call of that use: a kept one where one is
// idle for this NSDB, identity and settings, unless fresh_only; else a new
// one from nsdb_connect().  A kept session is lent for an update, and for
// any call of a replicated NSDB, only once it has answered a Who am I?
// request (RFC 4532): an update is then not sent to a server that died a
// moment ago, and a server of a replicated NSDB that hangs is passed by
// after the stagger delay (nsdb/staggered_connect.h) as a new connection
// would pass it.  An empty one when no session could be opened (the
// connection logged why).  Throws std::bad_alloc.
lent_session lend_session(const char *host, int port, const char *binddn, const char *bindpw,
			  session_use use, bool fresh_only = false);

// Gives the session back after work whose LDAP result code was rc: it is
// kept when the session is sound (rc and the session's own last result
// are no client-side failure), its settings have not changed meanwhile, it
// was not made before a fork, and the NSDB is below its bound; otherwise
// it is closed.  s is empty afterwards.
void give_back(lent_session &s, int rc) noexcept;

// The session failed as unreachable (nsdb/bind_policy.h): rc, or the
// session's own last result, says so.
bool session_unreachable(LDAP *ld, int rc) noexcept;

// A read made on a kept session that failed as unreachable before the
// thread had any answer (answers_seen still at answers_before) is made once
// more on a fresh session.
inline bool needs_fresh_session(const lent_session &s, session_use use, int rc,
				std::uint64_t answers_before) noexcept
{
	return use == session_use::read && s.reused() && answers_seen == answers_before &&
	       session_unreachable(s.get(), rc);
}

// work(ld) on the session.  What work throws (std::bad_alloc between its
// requests) leaves the session sound: it is given back before the
// exception goes on.
template <class Work>
int run_on(lent_session &s, Work &work)
{
	try {
		return work(s.get());
	} catch (...) {
		give_back(s, LDAP_SUCCESS);
		throw;
	}
}

// Runs work(ld), which returns an LDAP result code, on a session lent for
// host:port and binddn/bindpw, and gives the session back.  A read whose
// kept session was dead before any answer came runs once more on a fresh
// session; work must then start afresh.  False when no session could be
// opened, and then work's outputs are as work left them in a run that
// failed.  Throws what lend_session() and work throw.
template <class Work>
bool on_plain_session(const char *host, int port, const char *binddn, const char *bindpw,
		      session_use use, Work &&work)
{
	lent_session s = lend_session(host, port, binddn, bindpw, use);
	if (!s)
		return false;
	const std::uint64_t answers_before = answers_seen;
	int rc = run_on(s, work);
	if (needs_fresh_session(s, use, rc, answers_before)) {
		give_back(s, rc); // closes it: it failed as unreachable
		s = lend_session(host, port, binddn, bindpw, use, true);
		if (!s)
			return false;
		rc = run_on(s, work);
	}
	give_back(s, rc);
	return true;
}

// For tests and for programs that account for every block they allocate:
// closes every kept session (an unbind for each), and forgets every NSDB.
void close_kept_sessions() noexcept;

// How many sessions host:port keeps idle now, for tests.
std::size_t idle_kept_sessions(const char *host, int port) noexcept;

// Whether the plain calls keep sessions (FEDFS_NSDB_KEEP_SESSIONS).
bool keeping_sessions() noexcept;

} // namespace fedfs::nsdb
