// SPDX-License-Identifier: MIT
#include "nsdb/session_limits.h"

#include <atomic>

#include "nsdb/ldap_global_init.h"

namespace fedfs::nsdb {
namespace {

constinit std::atomic<long> connect_limit_ms{default_connect_limit_ms};
constinit std::atomic<long> operation_limit_ms{default_operation_limit_ms};

struct timeval from_ms(long ms) noexcept
{
	return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// libldap hands out no value for a time option nobody set.
bool time_option_set(LDAP *ld, int option) noexcept
{
	struct timeval *tv = nullptr;
	if (ldap_get_option(ld, option, &tv) != LDAP_OPT_SUCCESS)
		return true; // leave it alone
	bool set = tv != nullptr;
	ldap_memfree(tv);
	return set;
}

void set_time_option(LDAP *ld, int option, long ms) noexcept
{
	if (time_option_set(ld, option))
		return;
	struct timeval tv = from_ms(ms);
	(void)ldap_set_option(ld, option, &tv);
}

} // namespace

void apply_session_limits(LDAP *ld) noexcept
{
	const long operation_ms = operation_limit_ms.load();
	set_time_option(ld, LDAP_OPT_NETWORK_TIMEOUT, connect_limit_ms.load());
	set_time_option(ld, LDAP_OPT_TIMEOUT, operation_ms);
	int seconds = 0;
	if (ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &seconds) == LDAP_OPT_SUCCESS &&
	    seconds == 0) {
		seconds = static_cast<int>((operation_ms + 999) / 1000);
		(void)ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &seconds);
	}
}

struct timeval session_operation_limit(LDAP *ld) noexcept
{
	struct timeval limit{-1, -1};
	struct timeval *tv = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_TIMEOUT, &tv) == LDAP_OPT_SUCCESS && tv != nullptr)
		limit = *tv;
	ldap_memfree(tv);
	return limit;
}

namespace {

// What a new session's option will be: the global one where it is set,
// else the library's default.
long limit_of_new_session(int option, long default_ms) noexcept
{
	struct timeval *tv = nullptr;
	if (ldap_get_option(nullptr, option, &tv) != LDAP_OPT_SUCCESS || tv == nullptr)
		return default_ms;
	const long ms = tv->tv_sec < 0 || tv->tv_usec < 0
				? -1
				: static_cast<long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
	ldap_memfree(tv);
	return ms;
}

} // namespace

new_session_limits limits_of_new_session() noexcept
{
	ensure_ldap_initialized();
	return {limit_of_new_session(LDAP_OPT_NETWORK_TIMEOUT, connect_limit_ms.load()),
		limit_of_new_session(LDAP_OPT_TIMEOUT, operation_limit_ms.load())};
}

void set_default_session_limits(long connect_ms, long operation_ms) noexcept
{
	connect_limit_ms = connect_ms > 0 ? connect_ms : default_connect_limit_ms;
	operation_limit_ms = operation_ms > 0 ? operation_ms : default_operation_limit_ms;
}

} // namespace fedfs::nsdb
