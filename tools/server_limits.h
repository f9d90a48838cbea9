// SPDX-License-Identifier: MIT
// What to tell a user whose request a server's limit stopped.
#pragma once

#include <string>

#include "nsdb.h"

namespace fedfs::tool {

// A size limit (4) or an administrative limit (11, which 389 Directory
// Server's look-through limit gives).
bool stopped_by_a_limit(int code);

// "the NSDB H:P stopped WHAT at its size limit: ... (4); its administrator
// can ..." naming the settings of OpenLDAP and 389 Directory Server that
// raise the limit, and binding with -D; or, where the limit was one of the
// library's own on an answer (fedfs_last_error names it), that one.
std::string limit_message(const nsdb_target &nsdb, const std::string &what, int code);
// The same with the library's reason as it was after the call that stopped.
std::string limit_message(const nsdb_target &nsdb, const std::string &what, int code,
			  const std::string &reason);

// ": REASON" where the library's reason says that it stopped an answer at
// one of its limits (a page brought again, the time of the call), else "".
std::string answer_limit_hint(const std::string &reason);

} // namespace fedfs::tool
