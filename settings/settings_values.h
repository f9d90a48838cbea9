// Shared pieces of the settings readers and writers: the stored "not set"
// forms, reading or writing one string property of a group, and the
// connection to the client's service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/c_handles.h"
#include "platform/repository.h"

namespace fedfs::settings {

inline constexpr std::string_view default_group = "default";
inline constexpr std::string_view credential_group_type = "application";

// Two double-quote characters: stored for "no value", like "".
inline bool is_quote_pair(std::string_view v) { return v == "\"\""; }
inline bool is_unset(std::string_view v) { return v.empty() || is_quote_pair(v); }

// A malloc'ed copy, or NULL when memory is exhausted.
char *copy_or_null(std::string_view text) noexcept;

// The first string value of a property of the group as a new string; NULL
// when the property is missing, holds no string or memory is exhausted.
unique_cstr get_pg_value(platform::repository &repo,
			 const platform::property_group &group,
			 std::string_view name) noexcept;

// Writes value into the string property name of the group, creating the
// property when it has none; repeats when the group changed meanwhile.
// 0 when written, -1 on failure.
int set_pg_value(platform::repository &repo, platform::property_group &group,
		 std::string_view name, std::string_view value);

// A connection to the repository with the service of the client instance.
struct client_service {
	platform::repository repo;
	platform::service svc;
};

// Opens a connection and decodes the client instance into its service;
// nothing on failure (recorded as the repository's last failure).
std::optional<client_service> open_client_service();

} // namespace fedfs::settings
