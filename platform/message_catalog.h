// SPDX-License-Identifier: MIT
// Texts shown to a person, looked up in the message catalog.
#pragma once

namespace fedfs::platform {

inline constexpr const char *message_domain = "TRVK_OST_OSLIB";

// The translation of text in the message domain, or text itself.
const char *catalog_text(const char *text) noexcept;

} // namespace fedfs::platform
