// SPDX-License-Identifier: MIT
// What the stored settings of an NSDB bring to a connection: the loopback
// flag and the NSDB's credential group, read together, and the connection
// mode they choose.
#pragma once

#include "platform/c_handles.h"
#include "settings/nsdb_extension.h"

namespace fedfs::nsdb {

inline constexpr int ldaps_port = 636;

// What the credential group of the NSDB contributes to a connection.
struct stored_settings {
	int security = 0;
	unique_cstr certpath;
	unique_cstr binddn;
	unique_secret bindpw;
	// The replicas and the SASL mechanism, keytab and principal.
	settings::extension_record extension;

	bool credentials_usable() const { return binddn && bindpw; }
	bool gssapi() const { return extension.sasl_mech == settings::gssapi_mech; }
};

// The loopback flag and the settings stored for host:port.  Only "nothing
// stored" (no credential group, or one without a value) leaves everything
// unset: security 0, no CA file, no stored credentials.  Settings that
// exist but cannot be read, or copied, end the connection: going on would
// mean plain LDAP to an NSDB whose settings may say TLS.  Returns 0, or the
// code that ends it (logged).
int read_stored_settings(const char *host, int port, bool &loopback, stored_settings &s);

// How a session to one server of the NSDB is secured: ldaps on port 636
// (or on any port where the settings store the TLS mode ldaps), StartTLS on
// any other port, nothing where the settings say plain LDAP.
struct connection_mode {
	bool secure;
	bool ldaps;
	bool start_tls;
};

inline connection_mode mode_of(const stored_settings &s, int port) noexcept
{
	const bool secure = s.security != 0;
	const bool ldaps = secure && (port == ldaps_port || s.extension.ldaps_on_any_port());
	return {secure, ldaps, secure && !ldaps};
}

} // namespace fedfs::nsdb
