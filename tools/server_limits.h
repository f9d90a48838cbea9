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
// raise the limit, and binding with -D.
std::string limit_message(const nsdb_target &nsdb, const std::string &what, int code);

} // namespace fedfs::tool
