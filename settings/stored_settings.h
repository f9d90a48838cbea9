// SPDX-License-Identifier: MIT
// The stored settings of one NSDB, read whole: its credential group, and
// for a connection also the loopback flag, each set of them from one read
// of the repository, so a reader sees a whole record or none.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/c_handles.h"
#include "platform/keyed_hash.h"
#include "platform/repository_kept.h"
#include "settings/nsdb_extension.h"

namespace fedfs::settings {

// A credential group as fedfs_zorb_lookup hands it out: an empty or
// quote-pair bindpw, sectype or certpath is NULL.
struct credential_record {
	unique_cstr binddn;
	unique_secret bindpw;
	bool bindpw_unset = false; // stored empty or as the quote pair
	unique_cstr sectype;
	unique_cstr certpath;
	unique_cstr nce;
};

enum class read_result {
	stored,         // the settings as stored
	nothing_stored, // no credential group for this NSDB
	failed,         // the repository or the group could not be read (logged)
};

// Reads the credential group of host:port (see credential_groups_of).  Every outcome but stored is
// logged with the message of the property that could not be read (a
// missing group reads as a missing "binddn").  Throws std::bad_alloc.
read_result read_credentials(std::string_view host, int port, credential_record &out);

// Of the groups read for the names of credential_groups_of(host, port), the
// first that holds host:port's settings (holds_nsdb); nullptr, with
// not_found recorded, when none does.  A group that holds another NSDB's
// settings is logged and passed over.
const platform::group_contents *nsdb_group(
	std::span<const platform::group_contents *const> read, std::string_view host, int port);

// The second name to read beside first: name, or nothing ("", which names
// no group) when it is the same.
inline std::string_view other_name(const std::string &name, const std::string &first)
{
	return name == first ? std::string_view() : std::string_view(name);
}

// What a connection to an NSDB takes from the settings.
struct connection_settings {
	bool loopback = false; // connect to "localhost" instead (false unless read)
	credential_record credentials; // of the connection host and port
	extension_record extension;    // of the same group
};

// The loopback flag and the credential group of the connection host and
// port, in one read.  A loopback flag that cannot be read is logged and
// counts as unset, as the caller's host is then used.  On failed, loopback
// holds what was read, credentials and extension stay empty, and the
// repository's last failure says why (no_memory when memory ran out; an
// extension property holding no string is logged).
read_result read_connection_settings(const char *host, int port,
				     connection_settings &out) noexcept;

// What the stored settings of a connection to host:port are, without the
// settings themselves: a keyed hash (platform/keyed_hash.h) of the groups
// read_connection_settings() reads, whole (the default group with the
// loopback flag, and the credential groups either flag may choose), so
// that any change to what a connection reads changes it.
struct settings_fingerprint {
	platform::digest groups;
	// One of those groups names GSSAPI without a keytab: the bind is then
	// made with the caller's own ticket cache.
	bool caller_tickets = false;
	// One of those groups lists replicas: the NSDB has other servers.
	bool replicated = false;
	// The read it was made from (platform::groups_read::source()).
	std::shared_ptr<const void> source;

	bool operator==(const settings_fingerprint &o) const noexcept
	{
		return groups == o.groups && caller_tickets == o.caller_tickets &&
		       replicated == o.replicated;
	}
};

// The fingerprint of the settings a connection to host:port would read
// now, from the same read as read_connection_settings() makes (so the
// connection that follows is answered from it).  When that read is the
// one last was made from (the repository unchanged since), it is last,
// and nothing is hashed.  Logs nothing; false when the repository cannot
// be read (the repository's last failure says why).
bool fingerprint_connection_settings(const char *host, int port,
				     const settings_fingerprint &last,
				     settings_fingerprint &out) noexcept;

} // namespace fedfs::settings
