// SPDX-License-Identifier: MIT
// The further settings of an NSDB, stored in its credential group beside
// those of nsdb_info: the other servers of a replicated NSDB, and how its
// binds authenticate (a SASL mechanism, a client keytab and principal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/repository_kept.h"

namespace fedfs::settings {

// The properties, each a string; "replicas" holds one value per server.
// An empty value or the quote pair is no value, as in the rest of the group.
inline constexpr std::string_view replicas_property = "replicas";
inline constexpr std::string_view sasl_mech_property = "saslmech";
inline constexpr std::string_view keytab_property = "keytab";
inline constexpr std::string_view principal_property = "principal";
// How an NSDB whose security type says TLS is reached: "ldaps" for TLS
// from the first byte on any port; nothing (by the port: ldaps on 636,
// StartTLS elsewhere).
inline constexpr std::string_view tls_mode_property = "tlsmode";

inline constexpr std::string_view gssapi_mech = "GSSAPI";
inline constexpr std::string_view ldaps_mode = "ldaps";

// "" where nothing is stored.
struct extension_record {
	std::vector<std::string> replicas; // HOST[:PORT] each, as stored
	std::string sasl_mech;
	std::string keytab;
	std::string principal;
	std::string tls_mode; // ldaps_mode, or "" (by the port)

	bool ldaps_on_any_port() const { return tls_mode == ldaps_mode; }
};

// A server named by a replica entry: the host without brackets.
struct server_address {
	std::string host;
	int port = 0;
};

// Reads "HOST", "HOST:PORT", an IPv6 address alone ("::1") or in brackets
// with or without a port ("[::1]", "[::1]:3899").  HOST holds letters,
// digits, "-", "_" and "."; PORT is 1 to 65535.  A HOST alone takes
// default_port.  Nothing for any other text.
std::optional<server_address> parse_replica(std::string_view text, int default_port);

// The extension's properties of a credential group as read into out; a
// property the group lacks is not stored.  False when one holds no string
// value, with the repository's last failure (invalid_argument) saying
// which.  Throws std::bad_alloc.
bool take_extension(const platform::group_contents &group, extension_record &out);

// Why the record cannot be stored ("the replica \"x y\" is not HOST[:PORT]"),
// or "" when it can.  A mechanism given in any case is made "GSSAPI".
std::string refusal(extension_record &record);

} // namespace fedfs::settings
