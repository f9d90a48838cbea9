// SPDX-License-Identifier: MIT
// Opening and binding the LDAP session to an NSDB: the exported entry
// points.  The connection reads top-down through its files:
//   connect_settings.h  the stored settings and the mode they choose
//   failover.h          which servers, in which order, and the loop
//   connect_attempt.h   one attempt on one server, step by step
//   session_tls.h       the TLS steps of an attempt
//   bind_policy.h       what a failure lets the connection do next
//   sasl_interact.h     the SASL bind and its callback
//   connect_uri.h       the URIs a session is opened with and named by
//   ldapi_session.h     EXTERNAL over a local socket, beside all of them
#include <string>
#include <vector>

#include <strings.h>
#include <syslog.h>

#include "fedfs.h"
#include "nsdb/connect_settings.h"
#include "nsdb/failover.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/ldapi_session.h"
#include "nsdb/result_codes.h"
#include "platform/boundary.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

// gssapi_asked: a Kerberos bind whatever the stored mechanism (with the
// stored keytab and principal only where the settings name GSSAPI).
// Throws std::bad_alloc; the session made so far is released on the way.
int nsdb_connect_impl(const char *host, int port, const char *binddn, const char *bindpw,
		      LDAP **out, bool gssapi_asked = false)
{
	*out = nullptr;
	stored_settings settings;
	bool loopback = false;
	if (int rc = read_stored_settings(host, port, loopback, settings); rc != LDAP_SUCCESS)
		return rc;
	const char *conn_host = loopback ? "localhost" : host;
	if (gssapi_asked && !settings.gssapi()) {
		settings.extension.sasl_mech = settings::gssapi_mech;
		settings.extension.keytab.clear();
		settings.extension.principal.clear();
	}
	unique_ldap session;
	const attempt_result result = connect_in_order(
		servers_of(conn_host, port, loopback, settings), settings, binddn, bindpw, session);
	*out = session.release();
	return result.rc();
}

} // namespace
} // namespace fedfs::nsdb

using namespace fedfs::nsdb;

extern "C" {

LDAP *nsdb_connect(const char *host, int port, const char *binddn, const char *bindpw)
{
	if (host == nullptr)
		return nullptr;
	return fedfs::at_boundary<LDAP *>(nullptr, nullptr, [&] {
		LDAP *ld = nullptr;
		(void)nsdb_connect_impl(host, port, binddn, bindpw, &ld);
		return ld;
	});
}

int nsdb_connect_ext(const char *host, int port, const char *binddn, const char *bindpw,
		     LDAP **out)
{
	if (out == nullptr)
		return bad_arguments;
	*out = nullptr;
	if (host == nullptr)
		return bad_arguments;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER,
				  [&] { return nsdb_connect_impl(host, port, binddn, bindpw, out); },
				  fedfs::zero_is_success);
}

int nsdb_connect_sasl_ext(const char *host, int port, const char *mech, LDAP **out)
{
	if (out == nullptr)
		return bad_arguments;
	*out = nullptr;
	if (host == nullptr || mech == nullptr)
		return bad_arguments;
	// EXTERNAL over a local socket: host names it ("/run/slapd/ldapi", or
	// "" for libldap's default one).
	if (strcasecmp(mech, "EXTERNAL") == 0) {
		if (host[0] != '\0' && host[0] != '/') {
			fedfs::platform::log_message(
				LOG_ERR, "nsdb_connect: SASL EXTERNAL binds over a local socket: "
					 "give its absolute path, or \"\" for the default one\n");
			return bad_arguments;
		}
		return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER,
					  [&] { return connect_ldapi_external(host, out); },
					  fedfs::zero_is_success);
	}
	if (strcasecmp(mech, "GSSAPI") != 0) {
		fedfs::platform::log_message(
			LOG_ERR, "nsdb_connect: the SASL mechanisms are GSSAPI and, over a local "
				 "socket, EXTERNAL\n");
		return bad_arguments;
	}
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER, [&] {
		return nsdb_connect_impl(host, port, nullptr, nullptr, out, true);
	}, fedfs::zero_is_success);
}

} // extern "C"
