// SPDX-License-Identifier: MIT
// What a failed step of a connection lets it do next: bind once more on
// the same server with the stored credentials, try another server of the
// NSDB, or end.  One place for the rules, so that a wrong password is sent
// once and a failure that any server would repeat is not carried to them.
#pragma once

#include <ldap.h>

namespace fedfs::nsdb {

// The simple bind's result says the server refused the method itself, so
// that a SASL bind may still succeed.  After any other result (a wrong
// password above all) the same password is not sent a second time.
bool method_refused(int rc) noexcept;

// The server could not be reached or did not answer in time: another bind
// or attempt would only wait again.
bool unreachable(int rc) noexcept;

// The server is down, did not answer in time, or says it cannot serve now:
// another server of the NSDB may.  A refused bind or a failed check of a
// certificate is not the server's alone and would fail on any of them.
bool try_another_server(int rc) noexcept;

// What one attempt on one server came to.
class attempt_result {
public:
	static attempt_result success() noexcept { return {LDAP_SUCCESS, false}; }
	// A failure after which nothing more is tried on this server.
	static attempt_result final(int rc) noexcept { return {rc, false}; }
	// A refused bind: an anonymous caller's connection may bind again with
	// the stored credentials.
	static attempt_result bind_refused(int rc) noexcept { return {rc, true}; }

	int rc() const noexcept { return rc_; }
	bool succeeded() const noexcept { return rc_ == LDAP_SUCCESS; }
	bool another_bind_allowed() const noexcept { return another_bind_; }
	bool another_server_may_answer() const noexcept { return try_another_server(rc_); }

private:
	attempt_result(int rc, bool another_bind) noexcept : rc_(rc), another_bind_(another_bind) {}

	int rc_;
	bool another_bind_;
};

// A failed bind: after an unreachable server nothing more is tried on it,
// after any other refusal the stored credentials may be.
inline attempt_result after_failed_bind(int rc) noexcept
{
	return unreachable(rc) ? attempt_result::final(rc) : attempt_result::bind_refused(rc);
}

} // namespace fedfs::nsdb
