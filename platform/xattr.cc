#include "platform/xattr.h"

#include <cstdlib>

#include <sys/types.h>
#include <sys/xattr.h>

namespace fedfs::platform {

char *read_xattr(int fd, const char *name, std::size_t *size) noexcept
{
	ssize_t want = fgetxattr(fd, name, nullptr, 0);
	if (want < 0)
		return nullptr;
	auto *value = static_cast<char *>(std::calloc(static_cast<std::size_t>(want) + 1, 1));
	if (value == nullptr)
		return nullptr;
	// One read of the size just learnt; a value that grew meanwhile gives
	// ERANGE, one that shrank a short count, and both are failures.
	ssize_t got = want == 0 ? 0 : fgetxattr(fd, name, value, static_cast<std::size_t>(want));
	if (got != want) {
		std::free(value);
		return nullptr;
	}
	if (size != nullptr)
		*size = static_cast<std::size_t>(got);
	return value;
}

} // namespace fedfs::platform
