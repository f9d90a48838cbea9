// SPDX-License-Identifier: MIT
#include "regular_file.h"

#include <cerrno>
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
