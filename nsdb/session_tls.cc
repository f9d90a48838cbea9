// SPDX-License-Identifier: MIT
#include "nsdb/session_tls.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <syslog.h>

#include "nsdb/ldap_global_init.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/session_limits.h"
#include "nsdb/tls_handshake_limit.h"
#include "platform/log.h"
#include "platform/trusted_file.h"

namespace fedfs::nsdb {
namespace {

// The new context takes the verification and the CA file in before the
// first handshake.
int set_session_tls(LDAP *ld, const char *certpath) noexcept
{
	int demand = LDAP_OPT_X_TLS_DEMAND;
	int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
	if (rc != LDAP_OPT_SUCCESS)
		return rc;
	if (certpath != nullptr) {
		rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, certpath);
		if (rc != LDAP_OPT_SUCCESS)
			return rc;
	}
	int is_server = 0;
	return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
}

// libldap's own account of the last failure (the TLS layer's, after a
// failed handshake), logged after the failure's message at its priority.
void log_diagnostic(LDAP *ld, int priority) noexcept
{
	char *text = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) != LDAP_OPT_SUCCESS ||
	    text == nullptr)
		return;
	unique_ldap_string owned(text);
	if (text[0] != '\0')
		platform::log_message(priority, "nsdb_connect: diagnostic: %s\n", text);
}

// The CA file decides which servers the session believes: one that another
// user could change is not used (logged).  libldap opens it by name
// afterwards, which is safe since no one else may change what the name
// leads to.
bool ca_file_trusted(const char *certpath) noexcept
{
	try {
		const platform::trusted_file_check check =
			platform::check_trusted_file(certpath, platform::trusted_file_kind::ca_file);
		if (!check.usable)
			platform::log_message(LOG_ERR, "nsdb_connect: %s%s\n", check.text.c_str(),
					      check.absent ? ": store the CA certificate file "
							     "that exists (fedfs settings store "
							     "--cafile FILE)"
							   : "");
		return check.usable;
	} catch (const std::bad_alloc &) {
		platform::log_message(LOG_ERR, "nsdb_connect: out of memory while checking the "
					       "CA file\n");
		return false;
	}
}

} // namespace

attempt_result set_up_tls(LDAP *ld, const char *certpath) noexcept
{
	if (certpath != nullptr && certpath[0] != '/') {
		platform::log_message(LOG_ERR,
				      "nsdb_connect: the stored CA certificate file \"%s\" is "
				      "not an absolute path; store it again with its full "
				      "path\n",
				      certpath);
		return attempt_result::final(LDAP_PARAM_ERROR);
	}
	if (certpath != nullptr && !ca_file_trusted(certpath))
		return attempt_result::final(LDAP_PARAM_ERROR);
	const int rc = set_session_tls(ld, certpath);
	if (rc != LDAP_OPT_SUCCESS) {
		platform::log_message(LOG_ERR, "nsdb_connect: ldap_set_option(CERT) failed: %s\n",
				      ldap_err2string(rc));
		return attempt_result::final(rc);
	}
	return attempt_result::success();
}

attempt_result open_ldaps(LDAP *ld) noexcept
{
	const int rc = connect_within_limit(ld);
	if (rc == LDAP_SUCCESS)
		return attempt_result::success();
	platform::log_message(LOG_WARNING, "nsdb_connect: ldap_connect() failed: %s\n",
			      ldap_err2string(rc));
	// A timed-out handshake says so in the first line already; the
	// diagnostic would read as a failed certificate check.
	if (rc != LDAP_TIMEOUT)
		log_diagnostic(ld, LOG_WARNING);
	return attempt_result::final(rc);
}

namespace {

// An ldaps listener takes the StartTLS request for a broken TLS record and
// drops the connection: libldap reports the server gone.  Whether that is
// what happened: a TLS handshake with the same server and the session's
// TLS settings, made on a session of its own, gets as far as the
// server's certificate.  Nothing is sent but the handshake.
bool ldaps_listener(LDAP *ld) noexcept
{
	char *uri = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS || uri == nullptr)
		return false;
	unique_ldap_string owned_uri(uri);
	std::string_view text(uri);
	text = text.substr(0, text.find(' '));
	if (!text.starts_with("ldap://"))
		return false;
	const std::string ldaps = "ldaps://" + std::string(text.substr(7));
	char *cafile = nullptr;
	(void)ldap_get_option(ld, LDAP_OPT_X_TLS_CACERTFILE, &cafile);
	unique_ldap_string owned_ca(cafile);

	ensure_ldap_initialized();
	LDAP *raw = nullptr;
	if (ldap_initialize(&raw, ldaps.c_str()) != LDAP_SUCCESS)
		return false;
	unique_ldap probe(raw);
	int version = LDAP_VERSION3;
	(void)ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
	apply_session_limits(raw);
	if (set_session_tls(raw, cafile) != LDAP_OPT_SUCCESS)
		return false;
	if (connect_within_limit(raw) == LDAP_SUCCESS)
		return true;
	char *diagnostic = nullptr;
	if (ldap_get_option(raw, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) != LDAP_OPT_SUCCESS ||
	    diagnostic == nullptr)
		return false;
	unique_ldap_string owned_diagnostic(diagnostic);
	// The TLS layers name the certificate they could not verify.
	return std::strstr(diagnostic, "certificate") != nullptr ||
	       std::strstr(diagnostic, "Certificate") != nullptr;
}

attempt_result after_start_tls(LDAP *ld, int rc) noexcept
{
	if (rc == LDAP_SUCCESS)
		return attempt_result::success();
	platform::log_message(LOG_ERR, "nsdb_connect: ldap_start_tls_s() failed: %s\n",
			      ldap_err2string(rc));
	log_diagnostic(ld, LOG_ERR);
	if (rc == LDAP_SERVER_DOWN && ldaps_listener(ld))
		platform::log_message(LOG_ERR,
				      "nsdb_connect: the server answers as an ldaps listener "
				      "(TLS from the first byte), not with StartTLS: store the "
				      "TLS mode ldaps for the NSDB (fedfs_zorb_tls_mode_update)\n");
	return attempt_result::final(rc);
}

} // namespace

attempt_result start_tls(LDAP *ld) noexcept
{
	return after_start_tls(ld, start_tls_within_limit(ld));
}

attempt_result finish_start_tls(LDAP *ld) noexcept
{
	return after_start_tls(ld, install_tls_within_limit(ld));
}

} // namespace fedfs::nsdb
