// SPDX-License-Identifier: MIT
// The junction data of a path: a symbolic link's target, or the whole
// referral attribute of anything else.  Handed out as it is.
#include <fedfs.h>

#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/xattr.h"

namespace {

// Longest link target handed out; a longer one is cut.
constexpr std::size_t max_link_target = 1024;

char *read_link_target(const char *path)
{
	char target[max_link_target];
	ssize_t n = readlink(path, target, sizeof target);
	if (n < 0)
		return nullptr;
	return fedfs::dup_cstr(std::string_view(target, static_cast<std::size_t>(n)));
}

char *read_referral_attribute(const char *path)
{
	// Non-blocking, so that a FIFO does not wait for a writer; not
	// following a link, so the file opened is the one that was examined.
	fedfs::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
	if (!fd)
		return nullptr;
	return fedfs::platform::read_xattr(fd.get(), fedfs::platform::referral_xattr, nullptr);
}

} // namespace

extern "C" char *get_rp_data(const char *path)
{
	if (path == nullptr)
		return nullptr;
	return fedfs::at_boundary<char *>(nullptr, nullptr, [&]() -> char * {
		struct stat st;
		if (lstat(path, &st) != 0)
			return nullptr;
		if (S_ISLNK(st.st_mode))
			return read_link_target(path);
		return read_referral_attribute(path);
	});
}
