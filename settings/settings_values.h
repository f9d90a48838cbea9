// SPDX-License-Identifier: MIT
// Shared pieces of the settings readers and writers: the stored "not set"
// forms, reading one string property of a group, writing a set of
// properties of one group in one transaction, and the connection to the
// client's service.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/c_handles.h"
#include "platform/repository.h"

namespace fedfs::settings {

inline constexpr std::string_view default_group = "default";
inline constexpr std::string_view credential_group_type = "application";

// Two double-quote characters: stored for "no value", like "".
inline bool is_quote_pair(std::string_view v) { return v == "\"\""; }
inline bool is_unset(std::string_view v) { return v.empty() || is_quote_pair(v); }

// The first string value of a property of the group as a new string; NULL
// when the property is missing, holds no string or memory is exhausted.
unique_cstr get_pg_value(platform::repository &repo,
			 const platform::property_group &group,
			 std::string_view name) noexcept;

// A connection to the repository with the service of the client instance.
struct client_service {
	platform::repository repo;
	platform::service svc;
};

// Takes the process's kept connection for writes (held until the object
// goes) and decodes the client instance into its service; nothing on
// failure (recorded as the repository's last failure).  A reader passes
// when_absent::report, so that a repository that is not there is not made.
std::optional<client_service>
open_client_service(platform::when_absent absent = platform::when_absent::create);

// One property that write_group() writes: a string property with one or
// more values, or a boolean property.  The strings are borrowed.
struct property_write {
	std::string_view name;
	std::variant<std::vector<std::string_view>, bool> value;
	// set: created or replaced; change: it must exist already.
	platform::entry_action action = platform::entry_action::set;
};

inline property_write string_property(std::string_view name, std::string_view value)
{
	return {name, std::vector<std::string_view>{value}};
}

// What write_group() writes, into the group of the client service named
// group.
struct group_write {
	std::string_view group;
	// When not empty, a missing group is added with this type, in the
	// same transaction; when empty, a missing group is a failure.
	std::string_view add_with_type;
	// The client instance is refreshed, whether or not the properties
	// are written (unless the group cannot be reached).
	bool refresh = false;
	std::span<const property_write> properties;
	// When set, an existing group is written only when this says so
	// (asked again on each attempt, of the group as it then is); otherwise
	// the outcome is no_group, with the failure it recorded.
	std::function<bool(platform::repository &, const platform::property_group &)> may_write;
};

// A may_write check for a credential group: it holds the settings of
// host:port, or none of another NSDB (exists recorded otherwise).
bool group_holds_nsdb(platform::repository &repo, const platform::property_group &group,
		      std::string_view host, int port);

enum class write_outcome {
	written,     // every property, in one commit
	no_group,    // the group could be neither found nor added
	not_written, // nothing was written: the old group stays whole
};

// Writes every property of w in one transaction, so a reader sees the
// group as it was or with all of them, never a part.  When another writer
// changed the group meanwhile, the group is brought up to date and the
// transaction made again.  On failure the repository's last failure says
// why.
write_outcome write_group(client_service &cs, const group_write &w);

} // namespace fedfs::settings
