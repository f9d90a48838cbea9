// SPDX-License-Identifier: MIT
#include "tests/support/pty_child.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fedfs::test {

pty_child::pty_child(const std::function<int()> &body)
{
	pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
	if (pid_ < 0)
		throw std::runtime_error("forkpty failed");
	if (pid_ == 0)
		_exit(body());
}

pty_child::~pty_child()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (master_ >= 0)
		close(master_);
}

std::string pty_child::read_until(const std::string &text)
{
	constexpr int patience_ms = 30000;
	std::string seen;
	while (text.empty() || seen.find(text) == std::string::npos) {
		struct pollfd p = {master_, POLLIN, 0};
		int ready = poll(&p, 1, patience_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			break;
		char buf[256];
		ssize_t n = read(master_, buf, sizeof buf);
		if (n <= 0) // EIO: the child closed its end
			break;
		seen.append(buf, static_cast<std::size_t>(n));
	}
	return seen;
}

void pty_child::type(const std::string &text)
{
	if (write(master_, text.data(), text.size()) !=
	    static_cast<ssize_t>(text.size()))
		throw std::runtime_error("cannot type at the terminal");
}

int pty_child::wait()
{
	int status = 0;
	pid_t pid = std::exchange(pid_, -1);
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

} // namespace fedfs::test
