// SPDX-License-Identifier: MIT
// What one operation may take from an NSDB's answers, so that a broken or
// hostile server can neither keep a call going forever nor fill the
// caller's memory: the entries, attribute values and bytes of one
// resolution, one NCE discovery and one listing, the pages of one paged
// search (which must not ask for the same page again), and one time for the
// whole operation, however many answers it takes.  The defaults are far
// above what a real site sends: a listing of a million FSNs is well inside,
// while an FSN with more than a few thousand FSLs, or a value of more than
// a megabyte, is not real.  A limit that breaks is an error that names it,
// logged, never a silent cut, and nothing of that answer is cached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/time.h>

#include <lber.h>
#include <ldap.h>

namespace fedfs::nsdb {

struct answer_limits {
	const char *operation; // "one resolution": how the messages name it
	long entries;
	long values;
	long long bytes;
	// What the caller gets when a limit of size breaks.
	const char *outcome;
};

inline constexpr answer_limits resolution_limits{"one resolution", 10'000, 100'000, 32LL << 20,
						 "the answer is not used"};
inline constexpr answer_limits discovery_limits{"one NCE discovery", 1'000, 10'000, 4LL << 20,
						"the answer is not used"};
// A listing cut by a limit of size ends with the FSNs that came, as one
// cut by the server's own size limit does.
inline constexpr answer_limits listing_limits{"one listing", 4'000'000, 8'000'000, 1LL << 30,
					      "the listing ends with the FSNs that came before"};

// The pages of one paged search: 4,000,000 entries at the page size the
// library asks for.
inline constexpr long most_pages = 20'000;

// The result code of a broken limit of size (entries, values, bytes,
// pages); a paging cookie that did not change is a protocol error, and the
// operation's time running out LDAP_TIMEOUT.
inline constexpr int answer_limit_code = LDAP_SIZELIMIT_EXCEEDED;

// The code a plain call gives its kept session back with
// (nsdb/kept_sessions.h): a session whose answer broke a limit of size, or
// the paging protocol, is not kept, since the server may still be sending
// what was abandoned.  (A server's own size limit closes it too, which
// costs no more than a new session.)
inline int plain_result(int rc) noexcept
{
	return rc == answer_limit_code || rc == LDAP_PROTOCOL_ERROR ? LDAP_LOCAL_ERROR : rc;
}

// When an operation must be over: a moment on the monotonic clock, or
// none.
class operation_deadline {
public:
	using clock = std::chrono::steady_clock;

	// No limit.
	operation_deadline() noexcept = default;
	// limit from now; NULL or a negative limit is none.
	static operation_deadline after(const struct timeval *limit) noexcept;
	// The session's operation limit (LDAP_OPT_TIMEOUT) from now, else the
	// one a session the library opens gets (nsdb/session_limits.h).
	static operation_deadline of_session(LDAP *ld) noexcept;

	bool passed() const noexcept { return at_ && clock::now() >= *at_; }
	// What is left, for ldap_result(): NULL without a deadline, zero once
	// it passed.
	struct timeval *left(struct timeval &buffer) const noexcept;
	// "5 s", "0.5 s": the whole time the operation had.
	std::string length_text() const;

private:
	std::optional<clock::time_point> at_;
	clock::duration length_{};
};

// One operation's count of what the server sent, against its limits and
// its deadline.  The first limit that breaks is logged under who and
// stays broken.
class answer_budget {
public:
	answer_budget(const char *who, const answer_limits &limits,
		      const operation_deadline &deadline) noexcept
		: who_(who), limits_(limits), deadline_(deadline)
	{
	}
	answer_budget(const answer_budget &) = delete;
	answer_budget &operator=(const answer_budget &) = delete;

	const char *who() const noexcept { return who_; }
	const answer_limits &limits() const noexcept { return limits_; }
	const operation_deadline &deadline() const noexcept { return deadline_; }

	// Counts one entry of bytes bytes, and then the attribute values read
	// of it; false (logged) once a limit is broken.
	bool take_entry(std::size_t bytes);
	bool take_values(std::size_t values);
	// Counts one page of a paged search, whose entries' DNs hash to
	// digest, and the cookie that asks for the next (empty on the last
	// page); false (logged) past most_pages, or when the server asks for
	// the same page again: the cookie of the page before with the same
	// entries.  (An unchanged cookie alone is no loop: 389 Directory Server
	// keeps one cookie for the whole of a search.)
	bool take_page(const berval &cookie, std::uint64_t digest);
	// The operation's time ran out (logged).
	void time_ran_out();
	// A message of the answer was longer than message_limit() (logged).
	void message_too_long();

	// The entries the operation may still take.
	long entries_left() const noexcept { return limits_.entries - entries_; }

	// The code of the limit that broke, else LDAP_SUCCESS.
	int code() const noexcept { return code_; }
	bool broken() const noexcept { return code_ != LDAP_SUCCESS; }

	// The most bytes one message of the answer may have: the operation's
	// byte limit, which libldap then enforces as it reads (a message
	// longer than that fails to decode before it is kept).
	ber_len_t message_limit() const noexcept
	{
		return static_cast<ber_len_t>(limits_.bytes);
	}

private:
	void refuse(int code, const std::string &what);

	const char *who_;
	answer_limits limits_;
	operation_deadline deadline_;
	long entries_ = 0;
	long values_ = 0;
	long long bytes_ = 0;
	long pages_ = 0;
	std::string cookie_;
	std::uint64_t digest_ = 0;
	int code_ = LDAP_SUCCESS;
};

} // namespace fedfs::nsdb
