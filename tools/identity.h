// SPDX-License-Identifier: MIT
// Who the command binds as: -D with -W or -y, -Y GSSAPI, or for updates
// what the NSDB's settings store.
#pragma once

#include <optional>
#include <string>

#include "nsdb_target.h"
#include "password.h"
#include "tool.h"

namespace fedfs::tool {

// The DN and password to bind with.
struct bind_identity {
	std::string dn;
	std::optional<secret> password;
	// Said when the NSDB refuses the password (a -y file ending in a
	// newline, which is part of the password).
	std::string refused_hint;
	// -Y GSSAPI, or GSSAPI stored for the NSDB: a Kerberos bind, with no
	// DN or password.
	bool gssapi = false;
	// -Y EXTERNAL: over a local socket (-H ldapi://), as the process's own
	// uid and gid.
	bool external = false;
	// The DN and password are the NSDB's stored ones (not given).
	bool stored = false;
	bool given() const { return !dn.empty() || gssapi || external; }
	const char *dn_or_null() const { return dn.empty() ? nullptr : dn.c_str(); }
	const char *password_or_null() const
	{
		return password ? password->c_str() : nullptr;
	}
};

// The password of -W or -y; none when neither was given.
std::optional<secret> given_password(const global_options &options, std::string &refused_hint);

// -D with -W or -y, or -Y GSSAPI or EXTERNAL; an empty identity when none
// was given.
// -D without a password, a password without -D, -Y with either, or -Y with
// another mechanism is a usage_error.
bind_identity given_identity(const global_options &options);

// For updates: the given identity, else a Kerberos bind for an NSDB whose
// settings name GSSAPI, else the bind DN and password stored in the
// settings of the NSDB (the password asked for on the terminal when the
// settings hold none and standard input is one).
bind_identity update_identity(const global_options &options, const nsdb_target &nsdb);

// The stored settings of the NSDB name GSSAPI.
bool stored_gssapi(const std::string &host, int port);

} // namespace fedfs::tool
