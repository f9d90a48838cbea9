// SPDX-License-Identifier: MIT
// The bound session kept for the command: every NSDB operation runs on it
// through the _ext functions, so a failure can name the LDAP result and
// the server's diagnostic text.  A session that cannot be opened is a
// connect_failure that says why and what to do (connect_advice.h).
#pragma once

#include <string>

#include <fedfs.h>
#include <sys/time.h>

#include "identity.h"
#include "nsdb_target.h"
#include "output.h"
#include "tool.h"

namespace fedfs::tool {

// "LDAP error text (code N)".
std::string ldap_reason(int code);

// A session that could not be opened; cause and advice apart for nsdb
// check, tls_problem what a failed TLS connection most likely means (""
// when it was no TLS failure).
struct connect_failure : ldap_failure {
	connect_failure(std::string cause_text, std::string advice_text, int result,
			std::string tls, std::string library, bool bind_refused)
		: ldap_failure(cause_text + "; " + advice_text, result, std::string()),
		  cause(std::move(cause_text)), advice(std::move(advice_text)),
		  tls_problem(std::move(tls)), library_reason(std::move(library)),
		  refused(bind_refused)
	{
	}
	std::string cause;
	std::string advice;
	std::string tls_problem;
	std::string library_reason; // fedfs_last_error() of the failed connection
	bool refused; // the server refused the bind itself (not the password)
};

class kept_session {
public:
	// The session of the command, closed when it goes, with the --timeout
	// limit (timeout_seconds above 0) for the operations made on it.
	kept_session(const nsdb_target &nsdb, const bind_identity &identity,
		     double timeout_seconds);
	~kept_session();
	kept_session(const kept_session &) = delete;
	kept_session &operator=(const kept_session &) = delete;

	LDAP *get() const { return ld_; }
	const nsdb_target &nsdb() const { return nsdb_; }
	// The time limit for the library's _ext functions, or none (both
	// fields -1).
	const struct timeval *timeout() const { return &timeout_; }
	// The same for a libldap search: NULL when there is none.
	const struct timeval *search_timeout() const;

	// The NSDB that answers, as text: with the loopback flag on, localhost
	// and the NSDB asked for.
	const std::string &where() const { return where_; }
	// {"nsdb": "HOST:PORT"} and, with the loopback flag on,
	// "loopback_for": the NSDB asked for; "server", the server that
	// answered (a replica after a failover); the head of every JSON
	// document.
	json head() const;

	// An ldap_failure for the operation what: the LDAP result, the
	// server's diagnostic text, then hint.  Memory exhaustion is
	// std::bad_alloc.
	[[noreturn]] void fail(const std::string &what, int rc, const std::string &hint = "") const;

	// Whether the entry dn exists (a base search); other failures fail.
	bool entry_exists(const std::string &dn, const std::string &what) const;

private:
	nsdb_target nsdb_;
	LDAP *ld_ = nullptr;
	struct timeval timeout_;
	std::string where_;
	// The server that answered, HOST:PORT: a replica after a failover.
	std::string server_;
	bool redirected_ = false;
};

} // namespace fedfs::tool
