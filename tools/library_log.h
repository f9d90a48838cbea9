// SPDX-License-Identifier: MIT
// The library as the command hears it: why a call failed comes from
// fedfs_last_error(); its log lines go to the system log, and with -v to
// standard error too, as they are logged.  -v also shows the command's own
// notes on what it did (the session it opened, the NCE it chose).
#pragma once

#include <string>

namespace fedfs::tool {

// Opens the system log for the process under the name "fedfs" (with -v,
// each line on standard error too).  libldap starts first, so that what
// Cyrus SASL logs whenever it loads its plugins stays in the system log.
void open_library_log(bool verbose);

// Why the thread's last library call failed, or "" when it gave no reason.
std::string library_reason();

// "fedfs: TEXT" on standard error under -v; nothing otherwise.
void note(const std::string &text);

} // namespace fedfs::tool
