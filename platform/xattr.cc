// SPDX-License-Identifier: MIT
#include "platform/xattr.h"

#include <cerrno>

#include <sys/types.h>
#include <sys/xattr.h>

#include "platform/c_handles.h"

namespace fedfs::platform {

char *read_xattr(int fd, const char *name, std::size_t *size)
{
	ssize_t want = fgetxattr(fd, name, nullptr, 0);
	if (want < 0)
		return nullptr;
	unique_cstr value(calloc_array<char>(static_cast<std::size_t>(want) + 1));
	// One read of the size just learnt; a value that grew meanwhile gives
	// ERANGE, one that shrank a short count, and both are failures.
	ssize_t got = want == 0 ? 0 : fgetxattr(fd, name, value.get(), static_cast<std::size_t>(want));
	if (got != want) {
		if (got >= 0)
			errno = ERANGE;
		return nullptr;
	}
	if (size != nullptr)
		*size = static_cast<std::size_t>(got);
	return value.release();
}

} // namespace fedfs::platform
