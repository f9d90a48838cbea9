// SPDX-License-Identifier: MIT
// What a failed settings call tells its caller (fedfs_last_error()) in
// place of the line it logged, which names the repository's groups and
// properties: the settings repository that cannot be used and why, or what
// the call did and what is not stored.
#pragma once

namespace fedfs::settings {

// Called right after the failure's line was logged, with the repository's
// last failure still that of the call.  A repository that cannot be used
// (it cannot be opened, is not protected, or its database failed) is told
// as such; a failure of the repository's contents as "<doing> failed:
// <reason>", and one of nothing stored as nothing_stored when given.
void describe_settings_failure(const char *doing, const char *nothing_stored = nullptr) noexcept;

} // namespace fedfs::settings
