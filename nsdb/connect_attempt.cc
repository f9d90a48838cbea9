// SPDX-License-Identifier: MIT
#include "nsdb/connect_attempt.h"

#include <cstring>

#include <syslog.h>

#include "nsdb/connect_uri.h"
#include "nsdb/gssapi_session.h"
#include "nsdb/ldap_global_init.h"
#include "nsdb/sasl_interact.h"
#include "nsdb/session_limits.h"
#include "nsdb/session_tls.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

// The connect limit for the first answers of a session, where it is the
// shorter limit.
void limit_first_answer(LDAP *ld, const struct timeval &operation_limit) noexcept
{
	struct timeval *connect = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect) != LDAP_OPT_SUCCESS ||
	    connect == nullptr)
		return;
	const struct timeval first = *connect;
	ldap_memfree(connect);
	const bool shorter = operation_limit.tv_sec < 0 ||
			     first.tv_sec < operation_limit.tv_sec ||
			     (first.tv_sec == operation_limit.tv_sec &&
			      first.tv_usec < operation_limit.tv_usec);
	if (shorter)
		(void)ldap_set_option(ld, LDAP_OPT_TIMEOUT, &first);
}

int simple_bind(LDAP *ld, const char *binddn, const char *bindpw) noexcept
{
	berval cred{};
	if (bindpw != nullptr) {
		cred.bv_val = const_cast<char *>(bindpw);
		cred.bv_len = std::strlen(bindpw);
	}
	return ldap_sasl_bind_s(ld, binddn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

} // namespace

attempt_result open_session(const connection_attempt &a, attempt_session &session)
{
	const connection_mode mode = a.mode();
	unique_cstr uri = make_uri(uri_scheme(mode), a.host(), a.port());
	ensure_ldap_initialized();
	LDAP *raw = nullptr;
	const int rc = ldap_initialize(&raw, uri.get());
	if (rc != LDAP_SUCCESS) {
		platform::log_message(LOG_WARNING, "nsdb_connect: ldap_initialize failed: %s\n",
				      ldap_err2string(rc));
		return attempt_result::final(rc);
	}
	session.ld.reset(raw);

	int version = LDAP_VERSION3;
	(void)ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
	// A referral would send the requests to a server reached without this
	// NSDB's security settings; the queries report one as a failure.
	(void)ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
	apply_session_limits(raw);
	session.operation_limit = session_operation_limit(raw);
	if (a.more_servers)
		limit_first_answer(raw, session.operation_limit);
	if (mode.secure)
		return set_up_tls(raw, a.settings->certpath.get());
	return attempt_result::success();
}

attempt_result secure_session(const connection_attempt &a, LDAP *ld)
{
	const connection_mode mode = a.mode();
	if (mode.ldaps)
		return open_ldaps(ld);
	if (mode.start_tls)
		return start_tls(ld);
	return attempt_result::success();
}

attempt_result bind_session(const connection_attempt &a, LDAP *ld)
{
	const stored_settings &settings = *a.settings;
	// Neither the caller's DN nor the stored credentials serve a Kerberos
	// bind.
	if (settings.gssapi()) {
		const int rc = connection_gssapi_bind(
			ld, a.host(), a.port(),
			gssapi_identity{settings.extension.keytab, settings.extension.principal},
			a.mode().secure);
		return rc == LDAP_SUCCESS ? attempt_result::success() : attempt_result::final(rc);
	}
	return after_simple_bind(a, ld, simple_bind(ld, a.binddn, a.bindpw));
}

attempt_result after_simple_bind(const connection_attempt &a, LDAP *ld, int rc)
{
	if (rc == LDAP_SUCCESS)
		return attempt_result::success();
	platform::log_message(LOG_WARNING, "nsdb_connect: ldap_simple_bind_s() failed: %s\n",
			      ldap_err2string(rc));
	if (!method_refused(rc))
		return after_failed_bind(rc);

	sasl_answers answers(a.mode().secure, a.binddn, a.bindpw);
	rc = sasl_bind(ld, answers);
	if (rc == LDAP_SUCCESS)
		return attempt_result::success();
	platform::log_message(LOG_WARNING,
			      "nsdb_connect: ldap_sasl_interactive_bind_s() failed: %s\n",
			      ldap_err2string(rc));
	return attempt_result::bind_refused(rc);
}

void hand_out(const connection_attempt &a, attempt_session &session, unique_ldap &out) noexcept
{
	if (a.more_servers)
		(void)ldap_set_option(session.ld.get(), LDAP_OPT_TIMEOUT, &session.operation_limit);
	out = std::move(session.ld);
}

attempt_result run_attempt(const connection_attempt &a, unique_ldap &out)
{
	attempt_session session;
	attempt_result result = open_session(a, session);
	if (result.succeeded())
		result = secure_session(a, session.ld.get());
	if (result.succeeded())
		result = bind_session(a, session.ld.get());
	if (result.succeeded())
		hand_out(a, session, out);
	return result;
}

bool stored_credentials_follow(const connection_attempt &a, const attempt_result &result)
{
	return !result.succeeded() && result.another_bind_allowed() && a.binddn == nullptr &&
	       a.settings->credentials_usable();
}

attempt_result with_stored_credentials(const connection_attempt &a, unique_ldap &out)
{
	const stored_settings &s = *a.settings;
	return run_attempt({a.server, a.settings, s.binddn.get(), s.bindpw.get(), a.more_servers},
			   out);
}

attempt_result connect_server(const settings::server_address &server,
			      const stored_settings &settings, const char *binddn,
			      const char *bindpw, bool more_servers, unique_ldap &out)
{
	const connection_attempt a{&server, &settings, binddn, bindpw, more_servers};
	attempt_result result = run_attempt(a, out);
	if (stored_credentials_follow(a, result))
		result = with_stored_credentials(a, out);
	return result;
}

} // namespace fedfs::nsdb
