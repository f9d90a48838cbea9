// SPDX-License-Identifier: MIT
#include "regular_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "tool.h"

namespace fedfs::tool {

descriptor open_regular_file(const std::string &path, const std::string &what,
			     struct stat &st)
{
	descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (fd.get() < 0)
		throw usage_error(what + ": " + std::strerror(errno));
	if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
		throw usage_error(what + ": not a regular file");
	return fd;
}

void warn_if_others_may_read(const struct stat &st, const std::string &kind,
			     const std::string &path, const std::string &note)
{
	if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
		return;
	std::fprintf(stderr,
		     "fedfs: warning: the %s %s can be read or written by others (mode %04o)%s: "
		     "chmod 600 it\n",
		     kind.c_str(), path.c_str(), static_cast<unsigned>(st.st_mode & 07777),
		     note.c_str());
}

std::size_t read_up_to(int fd, char *buffer, std::size_t size, const std::string &what)
{
	std::size_t used = 0;
	while (used < size) {
		ssize_t n = read(fd, buffer + used, size - used);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			throw usage_error(what + ": " + std::strerror(errno));
		if (n == 0)
			break;
		used += static_cast<std::size_t>(n);
	}
	return used;
}

} // namespace fedfs::tool
