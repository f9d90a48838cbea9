// SPDX-License-Identifier: MIT
// UTF-8 strings as records: text copied into a utf8string, and the text
// read back out of one.
#pragma once

#include <fedfs.h>

#include <optional>
#include <string_view>

namespace fedfs::nfs4 {

// Copies text into u (u's bytes are new, released with free()); an empty
// text gives length 0 and bytes NULL.  Throws std::bad_alloc.
void assign_utf8(utf8string &u, std::string_view text);

// The text of u, when it has one: not empty (its length taken as a signed
// int above 0), bytes present, and no NUL byte among them.  Borrows u's
// bytes; nothing is allocated, so nothing can fail.
std::optional<std::string_view> utf8_text(const utf8string &u) noexcept;

} // namespace fedfs::nfs4
