// SPDX-License-Identifier: MIT
// Asking for a pass phrase on the controlling terminal with echo off.
#pragma once

#include <string>
#include <string_view>

#include "platform/c_handles.h"

namespace fedfs::platform {

// Shows prompt on /dev/tty, reads one line with echo off and puts the
// terminal back as it was, also when a signal interrupts the read (the
// signal is delivered afterwards).  Returns what was typed, without its
// newline, wiped when released; nullptr when there is no terminal, the read
// fails or is interrupted, or nothing was typed.
unique_secret read_passphrase(const char *prompt);

// The prompt text with value in place of its first "%s" and "%%" as "%";
// every other "%" is text.  A translated prompt is never used as a printf
// format, where a "%n" or a second "%s" of a bad catalog would write or
// read memory.
std::string fill_prompt(std::string_view text, std::string_view value);

} // namespace fedfs::platform
