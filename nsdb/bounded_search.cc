// SPDX-License-Identifier: MIT
#include "nsdb/bounded_search.h"

#include <cerrno>
#include <exception>

#include "nsdb/answers_seen.h"
#include "nsdb/referrals.h"

namespace fedfs::nsdb {
namespace {

Sockbuf *session_sockbuf(LDAP *ld) noexcept
{
	Sockbuf *sb = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS)
		return nullptr;
	return sb;
}

int session_error(LDAP *ld) noexcept
{
	int rc = LDAP_SERVER_DOWN;
	(void)ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
	return rc != LDAP_SUCCESS ? rc : LDAP_SERVER_DOWN;
}

} // namespace

search_in_flight::search_in_flight(answer_budget &budget, LDAP *ld,
				   const search_request &r) noexcept
	: budget_(budget), ld_(ld), exceptions_(std::uncaught_exceptions())
{
	// liblber refuses a message longer than this as it reads it, before
	// the whole of it is kept.
	if (Sockbuf *sb = session_sockbuf(ld)) {
		ber_len_t limit = budget.message_limit();
		limit_set_ = ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_MAX_INCOMING, &saved_limit_) == 1 &&
			     ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &limit) == 1;
	}
	constexpr int session_size_limit = -1;
	(void)ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
	rc_ = ldap_search_ext(ld, r.base, r.scope, r.filter, const_cast<char **>(r.attrs), 0,
			      r.controls, nullptr, nullptr, session_size_limit, &msgid_);
	done_ = rc_ != LDAP_SUCCESS;
}

search_in_flight::~search_in_flight()
{
	if (!done_ && std::uncaught_exceptions() > exceptions_)
		drain();
	if (!done_)
		(void)ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
	if (limit_set_)
		if (Sockbuf *sb = session_sockbuf(ld_))
			(void)ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &saved_limit_);
}

void search_in_flight::drain() noexcept
{
	for (long left = budget_.entries_left(); left >= 0 && !done_; --left) {
		struct timeval buffer{};
		LDAPMessage *raw = nullptr;
		const int type =
			ldap_result(ld_, msgid_, LDAP_MSG_ONE, budget_.deadline().left(buffer), &raw);
		ldap_msgfree(raw);
		if (type == 0)
			return;
		// A session that failed has no search left to abandon.
		done_ = type < 0 || type == LDAP_RES_SEARCH_RESULT;
	}
}

unique_ldap_message search_in_flight::next_messages()
{
	struct timeval buffer{};
	LDAPMessage *raw = nullptr;
	errno = 0;
	const int type =
		ldap_result(ld_, msgid_, LDAP_MSG_RECEIVED, budget_.deadline().left(buffer), &raw);
	unique_ldap_message messages(raw);
	if (type > 0 && raw != nullptr) {
		count_answer(raw);
		// With its result in, the search is over as far as libldap and
		// the server go: nothing to abandon, whatever happens next.
		for (LDAPMessage *m = ldap_first_message(ld_, raw); m != nullptr && !done_;
		     m = ldap_next_message(ld_, m))
			done_ = ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT;
		return messages;
	}
	if (type == 0) {
		budget_.time_ran_out();
		rc_ = abandon(LDAP_TIMEOUT);
		return nullptr;
	}
	// liblber says ERANGE of a message over the limit; libldap then gives
	// the connection up.
	const bool too_long = errno == ERANGE;
	done_ = true;
	rc_ = session_error(ld_);
	if (too_long) {
		budget_.message_too_long();
		rc_ = budget_.code();
	}
	return nullptr;
}

int search_in_flight::abandon(int rc) noexcept
{
	if (!done_)
		(void)ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
	done_ = true;
	return rc;
}

int search_in_flight::refuse_reference(unique_ldap_message &messages)
{
	const int rc = refuse_referrals(budget_.who(), ld_, LDAP_REFERRAL, messages);
	return abandon(rc);
}

int search_in_flight::finish(LDAPMessage *result, unique_ldap_message &messages)
{
	done_ = true;
	int code = LDAP_OTHER;
	const int rc = ldap_parse_result(ld_, result, &code, nullptr, nullptr, nullptr, nullptr, 0);
	if (rc != LDAP_SUCCESS)
		code = rc;
	if (code == LDAP_REFERRAL)
		return refuse_referrals(budget_.who(), ld_, code, messages);
	return code;
}

} // namespace fedfs::nsdb
