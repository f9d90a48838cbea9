// SPDX-License-Identifier: MIT
// An open file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

namespace fedfs::tool {

class descriptor {
public:
	explicit descriptor(int fd) : fd_(fd) {}
	~descriptor()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	descriptor(descriptor &&other) noexcept : fd_(other.release()) {}
	descriptor(const descriptor &) = delete;
	descriptor &operator=(const descriptor &) = delete;
	int get() const { return fd_; }
	// Hands the descriptor over, to be closed by the caller.
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

} // namespace fedfs::tool
