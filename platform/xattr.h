// SPDX-License-Identifier: MIT
// Named extended attributes of open files.
#pragma once

#include <cstddef>

namespace fedfs::platform {

// The attribute that holds a junction's referral data.  Linux keeps
// attributes in namespaces; this one lives in the user namespace.
inline constexpr char referral_xattr[] = "user.TRVKreferral";

// The whole value of attribute name of the open file fd: a new buffer of
// its size plus a NUL, released with free(), with the size in *size when
// size is not NULL.  NULL when the attribute is missing or unreadable, or
// when it changed size while it was read (errno then says why: ENODATA,
// ENOTSUP, ERANGE, ...).  Throws std::bad_alloc.
char *read_xattr(int fd, const char *name, std::size_t *size);

} // namespace fedfs::platform
