// SPDX-License-Identifier: MIT
// Junction data for a file server's own daemon: read whole with its length,
// replaced in one step, removed.  No link is ever followed.
#include <fedfs.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/xattr.h"

namespace {

using fedfs::platform::referral_xattr;

// The file at path, opened read-only without following a link and without
// waiting, when it is a directory or a regular file; else an empty handle
// with errno set (ELOOP for a symbolic link, EINVAL for anything else).
// The type is checked before the open, so a device or a FIFO is never
// opened, and again on the descriptor, so a file put in its place
// meanwhile is refused too.
fedfs::unique_fd open_junction(const char *path)
{
	struct stat before;
	if (lstat(path, &before) != 0)
		return fedfs::unique_fd();
	if (S_ISLNK(before.st_mode)) {
		errno = ELOOP;
		return fedfs::unique_fd();
	}
	if (!S_ISDIR(before.st_mode) && !S_ISREG(before.st_mode)) {
		errno = EINVAL;
		return fedfs::unique_fd();
	}
	fedfs::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
	if (!fd)
		return fd;
	struct stat now;
	if (fstat(fd.get(), &now) != 0)
		return fedfs::unique_fd();
	if (now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
	    (!S_ISDIR(now.st_mode) && !S_ISREG(now.st_mode))) {
		errno = EINVAL;
		return fedfs::unique_fd();
	}
	return fd;
}

// A symbolic link's whole target, with its length.
char *read_whole_link(const char *path, std::size_t size_hint, std::size_t *len)
{
	// A target that grew between lstat and readlink is read again with
	// room to spare, until it fits.
	for (std::size_t room = size_hint + 1;; room *= 2) {
		fedfs::unique_cstr target(fedfs::calloc_array<char>(room + 1));
		ssize_t n = readlink(path, target.get(), room);
		if (n < 0)
			return nullptr;
		if (static_cast<std::size_t>(n) < room) {
			*len = static_cast<std::size_t>(n);
			return target.release();
		}
	}
}

// The junction data of path with its length: as get_rp_data(), but a
// link's target is whole.  Throws std::bad_alloc.
char *read_rp_data(const char *path, std::size_t *len)
{
	struct stat st;
	if (lstat(path, &st) != 0)
		return nullptr;
	if (S_ISLNK(st.st_mode))
		return read_whole_link(path, static_cast<std::size_t>(st.st_size), len);
	fedfs::unique_fd fd = open_junction(path);
	if (!fd)
		return nullptr;
	std::size_t size = 0;
	char *data = fedfs::platform::read_xattr(fd.get(), referral_xattr, &size);
	if (data != nullptr)
		*len = size;
	return data;
}

} // namespace

extern "C" char *fedfs_get_rp_data(const char *path, size_t *len)
{
	if (path == nullptr || len == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	char *data = nullptr;
	// errno is taken before anything else can change it.
	int error = fedfs::at_boundary(ENOMEM, EIO, [&] {
		data = read_rp_data(path, len);
		return data != nullptr ? 0 : errno;
	});
	if (data == nullptr)
		errno = error;
	return data;
}

extern "C" int fedfs_set_rp_data(const char *path, const void *data, size_t len)
{
	if (path == nullptr || (data == nullptr && len != 0)) {
		errno = EINVAL;
		return -1;
	}
	fedfs::unique_fd fd = open_junction(path);
	if (!fd)
		return -1;
	// The kernel replaces a value under the file's lock: a reader sees the
	// old data or the new, whole.
	return fsetxattr(fd.get(), referral_xattr, len == 0 ? "" : data, len, 0) == 0 ? 0 : -1;
}

extern "C" int fedfs_remove_rp_data(const char *path)
{
	if (path == nullptr) {
		errno = EINVAL;
		return -1;
	}
	fedfs::unique_fd fd = open_junction(path);
	if (!fd)
		return -1;
	if (fremovexattr(fd.get(), referral_xattr) == 0 || errno == ENODATA)
		return 0;
	return -1;
}
