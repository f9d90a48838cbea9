// SPDX-License-Identifier: MIT
#include "nsdb/ldapi_session.h"

#include <string>

#include <syslog.h>

#include "nsdb/ldap_global_init.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/sasl_interact.h"
#include "nsdb/session_limits.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

// "ldapi://" and the path, every byte but those of names percent-encoded
// ("/" as %2F).
std::string ldapi_uri(const std::string &path)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	std::string uri = "ldapi://";
	for (unsigned char c : path) {
		const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
				   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
		if (plain) {
			uri += static_cast<char>(c);
		} else {
			uri += '%';
			uri += hex[c >> 4];
			uri += hex[c & 0xf];
		}
	}
	return uri + "/";
}

} // namespace

int connect_ldapi_external(const char *socket_path, LDAP **out)
{
	*out = nullptr;
	const std::string uri = ldapi_uri(socket_path);
	ensure_ldap_initialized();
	LDAP *raw = nullptr;
	int rc = ldap_initialize(&raw, uri.c_str());
	if (rc != LDAP_SUCCESS) {
		platform::log_message(LOG_WARNING, "nsdb_connect: ldap_initialize failed: %s\n",
				      ldap_err2string(rc));
		return rc;
	}
	unique_ldap ld(raw);
	int version = LDAP_VERSION3;
	(void)ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
	(void)ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
	apply_session_limits(raw);
	// EXTERNAL asks for no name or password: the socket tells the server.
	cb_param_t answers{nullptr, nullptr, nullptr, nullptr, nullptr};
	rc = ldap_sasl_interactive_bind_s(raw, nullptr, "EXTERNAL", nullptr, nullptr,
					  LDAP_SASL_QUIET, saslcallback, &answers);
	if (rc != LDAP_SUCCESS) {
		char *text = nullptr;
		(void)ldap_get_option(raw, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
		unique_ldap_string diagnostic(text);
		platform::log_message(LOG_WARNING,
				      "nsdb_connect: the SASL EXTERNAL bind over %s failed: %s%s%s\n",
				      uri.c_str(), ldap_err2string(rc),
				      text != nullptr && *text != '\0' ? ": " : "",
				      text != nullptr ? text : "");
		return rc;
	}
	*out = ld.release();
	return LDAP_SUCCESS;
}

} // namespace fedfs::nsdb
