// SPDX-License-Identifier: MIT
// One search whose answer is taken as it comes, not gathered whole first:
// each entry is counted against the operation's budget
// (nsdb/answer_limits.h) as it is handed on, every wait lasts at most what
// is left of the operation's time, a message longer than the operation's
// byte limit is not even read in, and the search is abandoned the moment a
// limit breaks.  So neither libldap nor the caller ever holds more of an
// answer than the limits allow.  Referrals are refused as
// nsdb/referrals.h says.
#pragma once

#include <ldap.h>

#include "nsdb/answer_limits.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/ldap_walk.h"

namespace fedfs::nsdb {

struct search_request {
	const char *base;
	int scope;
	const char *filter; // NULL: every entry
	const char *const *attrs;
	LDAPControl **controls = nullptr; // server controls, NULL-terminated
};

// A search sent and not yet answered in full; abandoned if it goes before
// its result came.  Used by bounded_search() below.
class search_in_flight {
public:
	// Sends r with the session's own time and size limits (as search() of
	// nsdb/ldap_walk.h does); rc() says whether that worked.
	search_in_flight(answer_budget &budget, LDAP *ld, const search_request &r) noexcept;
	~search_in_flight();
	search_in_flight(const search_in_flight &) = delete;
	search_in_flight &operator=(const search_in_flight &) = delete;

	int rc() const noexcept { return rc_; }
	// The messages that have come, at least one, waiting no longer than
	// the operation's time allows; NULL when none came (rc() says why: the
	// time ran out, logged, or the session failed).
	unique_ldap_message next_messages();
	// The search is given up with rc (a broken limit's code).
	int abandon(int rc) noexcept;
	// A search reference among the entries: logged, the search given up.
	int refuse_reference(unique_ldap_message &messages);
	// The result message came: the search's code (a referral refused).
	int finish(LDAPMessage *result, unique_ldap_message &messages);

private:
	// The rest of an answer that an exception cut short (memory ran out
	// while an entry was taken), read and dropped, so that nothing of the
	// search stays behind in the session: at most the entries the budget
	// still allows, within the operation's time, else it is abandoned.
	void drain() noexcept;

	answer_budget &budget_;
	LDAP *ld_;
	int exceptions_;
	int msgid_ = -1;
	int rc_ = LDAP_SUCCESS;
	bool done_ = false;
	// The session's own limit on a message's length, put back afterwards.
	ber_len_t saved_limit_ = 0;
	bool limit_set_ = false;
};

// Runs r on ld under budget: on_entry(entry_reader &) for each entry in the
// server's order (read with buffers), then on_result(LDAPMessage *) with
// the final result message (its controls) when it came.  Returns the
// search's code: the server's, the code of a limit that broke (the search
// abandoned, logged), LDAP_TIMEOUT when the operation's time ran out
// (logged), LDAP_REFERRAL for a referral (logged).  Throws what the
// callbacks throw, and std::bad_alloc.
template <class OnEntry, class OnResult>
int bounded_search(answer_budget &budget, LDAP *ld, const search_request &r,
		   attribute_buffers &buffers, OnEntry &&on_entry, OnResult &&on_result)
{
	if (budget.broken())
		return budget.code();
	search_in_flight s(budget, ld, r);
	if (s.rc() != LDAP_SUCCESS)
		return s.rc();
	for (;;) {
		unique_ldap_message messages = s.next_messages();
		if (!messages)
			return s.rc();
		for (LDAPMessage *m = ldap_first_message(ld, messages.get()); m != nullptr;
		     m = ldap_next_message(ld, m)) {
			switch (ldap_msgtype(m)) {
			case LDAP_RES_SEARCH_ENTRY: {
				entry_reader reader(ld, m, buffers);
				if (!budget.take_entry(reader.size()))
					return s.abandon(budget.code());
				on_entry(reader);
				reader.skip_rest();
				if (!budget.take_values(reader.values_read()))
					return s.abandon(budget.code());
				break;
			}
			case LDAP_RES_SEARCH_REFERENCE:
				return s.refuse_reference(messages);
			case LDAP_RES_SEARCH_RESULT: {
				const int rc = s.finish(m, messages);
				if (messages)
					on_result(m);
				return rc;
			}
			default:
				break; // an intermediate response: nothing of the answer
			}
		}
	}
}

} // namespace fedfs::nsdb
