// SPDX-License-Identifier: MIT
// Files the command writes: made new beside the target and renamed over it,
// so a link planted at the target's name is replaced, never written through,
// and a reader never sees half a file.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace fedfs::tool {

// Writes bytes to path: a new file (O_CREAT|O_EXCL|O_NOFOLLOW) in path's
// directory with mode (0644, or 0600 for a secret; the umask can narrow it,
// never widen it), synced, then renamed to path.  A path that names
// something other than a regular file or a symbolic link is a usage_error;
// a failure to write is an operation_failed, and leaves path as it was.
void replace_file(const std::string &path, const std::vector<char> &bytes, mode_t mode);

} // namespace fedfs::tool
