// SPDX-License-Identifier: MIT
#include "settings/settings_failure.h"

#include <string>

#include "platform/last_failure.h"
#include "platform/repository.h"
#include "platform/repository_file.h"

namespace fedfs::settings {

void describe_settings_failure(const char *doing, const char *nothing_stored) noexcept
{
	const platform::repository_error code = platform::last_error();
	const char *text = platform::last_error_text();
	switch (code) {
	case platform::repository_error::access_denied:
	case platform::repository_error::backend:
	case platform::repository_error::no_memory:
		try {
			platform::describe_call_failure("the settings repository %s cannot be used: %s",
							platform::repository_path().c_str(), text);
		} catch (...) {
			platform::describe_call_failure("the settings repository cannot be used: %s",
							text);
		}
		return;
	case platform::repository_error::not_found:
		if (nothing_stored != nullptr) {
			platform::describe_call_failure("%s", nothing_stored);
			return;
		}
		break;
	default:
		break;
	}
	platform::describe_call_failure("%s failed: %s", doing, text);
}

} // namespace fedfs::settings
