// SPDX-License-Identifier: MIT
// Result codes the NSDB functions share besides the LDAP library's own.
#pragma once

namespace fedfs::nsdb {

// What the _ext functions return for bad arguments (list_fsns_ext excepted,
// which returns -1).
inline constexpr int bad_arguments = 21;

} // namespace fedfs::nsdb
