// SPDX-License-Identifier: MIT
#include "tests/faults/prompt_answerer.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fedfs::test {
namespace {

[[noreturn]] void answer_prompts(int master, const std::string &answer)
{
	std::string seen;
	char buf[256];
	for (;;) {
		ssize_t n = ::read(master, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			_exit(0); // the terminal is gone
		seen.append(buf, static_cast<std::size_t>(n));
		if (seen.find("Enter password for") != std::string::npos &&
		    seen.back() == ':') {
			std::string line = answer + "\n";
			(void)!::write(master, line.data(), line.size());
			seen.clear();
		}
		if (seen.size() > 4096)
			seen.erase(0, seen.size() - 64);
	}
}

} // namespace

prompt_answerer::prompt_answerer(const std::string &answer)
{
	int master = ::posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
		throw std::runtime_error("no pseudo-terminal");
	const char *name = ::ptsname(master);
	if (name == nullptr || ::setsid() < 0)
		throw std::runtime_error("cannot start a session");
	// Opened without O_NOCTTY: it becomes the session's terminal.
	slave_ = ::open(name, O_RDWR);
	if (slave_ < 0)
		throw std::runtime_error("cannot open the pseudo-terminal");
	helper_ = ::fork();
	if (helper_ < 0)
		throw std::runtime_error("fork failed");
	if (helper_ == 0) {
		::close(slave_);
		answer_prompts(master, answer);
	}
	::close(master);
}

prompt_answerer::~prompt_answerer()
{
	::close(slave_);
	if (helper_ > 0) {
		::kill(helper_, SIGTERM);
		::waitpid(helper_, nullptr, 0);
	}
}

} // namespace fedfs::test
