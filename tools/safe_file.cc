// SPDX-License-Identifier: MIT
#include "safe_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

std::string failure(const std::string &path, const char *what)
{
	return path + ": " + what + ": " + std::strerror(errno);
}

bool write_all(int fd, const std::vector<char> &bytes)
{
	size_t written = 0;
	while (written < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		written += static_cast<size_t>(n);
	}
	return true;
}

} // namespace

void replace_file(const std::string &path, const std::vector<char> &bytes, mode_t mode)
{
	const size_t slash = path.rfind('/');
	const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	if (name.empty() || name == "." || name == "..")
		throw usage_error(path + ": not a file name");

	descriptor dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dirfd.get() < 0)
		throw operation_failed(failure(dir, "cannot open the directory"));
	struct stat st;
	if (fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
		throw usage_error(path + ": not a regular file");

	std::random_device random;
	std::string temporary;
	int made = -1;
	for (int attempt = 0; made < 0; ++attempt) {
		char suffix[16];
		std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
		temporary = "." + name + "." + suffix;
		made = openat(dirfd.get(), temporary.c_str(),
			      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
		if (made < 0 && (errno != EEXIST || attempt >= 100))
			throw operation_failed(failure(dir + "/" + temporary, "cannot create"));
	}
	descriptor fd(made);

	auto give_up = [&](const char *what) {
		const int saved = errno;
		unlinkat(dirfd.get(), temporary.c_str(), 0);
		errno = saved;
		throw operation_failed(failure(path, what));
	};
	if (!write_all(fd.get(), bytes) || fsync(fd.get()) != 0)
		give_up("writing failed");
	if (close(fd.release()) != 0)
		give_up("writing failed");
	if (renameat(dirfd.get(), temporary.c_str(), dirfd.get(), name.c_str()) != 0)
		give_up("cannot replace it");
}

} // namespace fedfs::tool
