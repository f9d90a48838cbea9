// SPDX-License-Identifier: MIT
// Text that came from outside (a server's diagnostic, a stored value, a
// path) made safe for one line of a log or a terminal: what is not valid
// UTF-8 and every control character (C0, DEL, C1) becomes \xNN, one per
// byte, so that nothing can start a new line or an escape sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace fedfs::platform {

// The length of the character that begins text when it is valid UTF-8 and
// no control character; 0 otherwise (and for an empty text).
std::size_t printable_length(std::string_view text) noexcept;

// Writes text into out (room for size bytes, NUL included) with every byte
// that printable_length refuses written as \xNN.  A backslash stays as it
// is.  Returns the length written; the text is cut, at a character, when it
// does not fit.
std::size_t write_printable(std::string_view text, char *out, std::size_t size) noexcept;

// The room write_printable needs for text, NUL included.
std::size_t printable_size(std::string_view text) noexcept;

} // namespace fedfs::platform
