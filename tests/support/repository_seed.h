// SPDX-License-Identifier: MIT
// Writing groups straight into the repository, for settings that the
// public functions never write (a group lacking a property, a property of
// another kind).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/repository.h"
#include "settings/settings_values.h"

namespace fedfs::test {

using seeded_property = std::pair<std::string, platform::property_value>;

// The repository and the client service, opened as the settings functions
// open them.  Throws std::runtime_error with the repository's text when that
// fails.
settings::client_service open_client();

// Replaces the group of the client service named name (type type) with one
// holding exactly these single-valued properties.
void seed_group(const std::string &name, const std::string &type,
		const std::vector<seeded_property> &properties);

// The value of a property as stored, for checks; nothing when missing.
std::optional<platform::property> stored_property(const std::string &group,
						  const std::string &name);

} // namespace fedfs::test
