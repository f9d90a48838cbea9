// SPDX-License-Identifier: MIT
// Names in the client settings store: the credential group of an NSDB,
// the decimal text of a port, and whether stored host and port name an
// NSDB.
#pragma once

#include <string>
#include <string_view>

namespace fedfs::settings {

// The port in decimal, cut to 9 characters (every port 0..65535 fits).
std::string port_text(int port);

// "cred_HOST_PORT" with every ",", "." and "=" turned into "_".  Throws
// std::bad_alloc when memory is exhausted.
std::string fedfs_zorb_get_pg(std::string_view host, int port);

// The credential groups an NSDB's settings may be in.  Settings are
// written to primary, named for the host as DNS compares it (lower case,
// without a trailing dot), so that every spelling of one host finds them;
// given is named for the host as given, as groups stored before were (the
// same as primary for most hosts).  The name rule maps several hosts to one
// name, so a group read is this NSDB's only when its stored host and port
// say so (holds_nsdb).
struct credential_group_names {
	std::string primary;
	std::string given;
};
credential_group_names credential_groups_of(std::string_view host, int port);

// Host names compared as DNS compares them: ASCII case ignored, and a
// trailing dot.
bool same_host(std::string_view a, std::string_view b) noexcept;

// Whether a group whose stored "hostname" and "port" are these (nullptr
// when not stored) holds the settings of host:port.  A group without them
// cannot tell and counts as holding them.
bool holds_nsdb(const std::string *stored_host, const std::string *stored_port,
		std::string_view host, int port);

} // namespace fedfs::settings
