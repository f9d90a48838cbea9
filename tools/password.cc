// SPDX-License-Identifier: MIT
#include "password.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "descriptor.h"
#include "regular_file.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

void write_all(int fd, const char *text, size_t length)
{
	while (length > 0) {
		ssize_t n = write(fd, text, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		text += n;
		length -= static_cast<size_t>(n);
	}
}

// Terminal state for the signal handler: a signal that ends the program
// while echo is off puts the terminal back first.
volatile sig_atomic_t echo_off_fd = -1;
struct termios saved_terminal;
constexpr int restored_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_die(int sig)
{
	if (echo_off_fd >= 0)
		tcsetattr(echo_off_fd, TCSAFLUSH, &saved_terminal);
	signal(sig, SIG_DFL);
	raise(sig);
}

// Echo off for as long as it lives, with the handlers above in place.
class echo_off {
public:
	echo_off(int fd, const struct termios &saved) : fd_(fd)
	{
		saved_terminal = saved;
		struct sigaction sa {};
		sa.sa_handler = restore_terminal_and_die;
		sigemptyset(&sa.sa_mask);
		for (size_t i = 0; i < std::size(restored_signals); ++i)
			sigaction(restored_signals[i], &sa, &previous_[i]);
		struct termios quiet = saved;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
		quiet.c_lflag |= ICANON;
		echo_off_fd = fd;
		ok_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
	}
	~echo_off()
	{
		tcsetattr(fd_, TCSAFLUSH, &saved_terminal);
		echo_off_fd = -1;
		for (size_t i = 0; i < std::size(restored_signals); ++i)
			sigaction(restored_signals[i], &previous_[i], nullptr);
	}
	echo_off(const echo_off &) = delete;
	echo_off &operator=(const echo_off &) = delete;
	bool ok() const { return ok_; }

private:
	int fd_;
	bool ok_ = false;
	struct sigaction previous_[std::size(restored_signals)];
};

} // namespace

void secret::wipe::operator()(char *p) const noexcept
{
	explicit_bzero(p, capacity + 1);
	delete[] p;
}

secret::secret() : buffer_(new char[capacity + 1]())
{
}

secret secret::copy_of(const char *text)
{
	secret s;
	size_t length = std::strlen(text);
	if (length > capacity)
		throw usage_error("the password is longer than 4096 bytes");
	std::memcpy(s.buffer_.get(), text, length);
	return s;
}

password_file read_password_file(const std::string &path)
{
	const std::string what = "-y " + path;
	struct stat st;
	descriptor fd = open_regular_file(path, what, st);
	warn_if_others_may_read(st, "password file", path);

	password_file file;
	char *buffer = file.password.buffer_.get();
	// One byte more than a password may hold tells one that is too long.
	size_t used = read_up_to(fd.get(), buffer, secret::capacity + 1, what);
	if (used > secret::capacity)
		throw usage_error(what + ": the password is longer than 4096 bytes");
	buffer[used] = '\0';
	if (used == 0)
		throw usage_error("-y " + path + ": the file is empty");
	if (std::memchr(buffer, '\0', used) != nullptr)
		throw usage_error("-y " + path + ": the file holds a NUL byte, which no password "
					       "can hold");
	file.ends_in_newline = buffer[used - 1] == '\n';
	return file;
}

secret prompt_password(const char *prompt)
{
	descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
	struct termios saved;
	if (tty.get() < 0 || tcgetattr(tty.get(), &saved) != 0)
		throw usage_error("-W needs a terminal to ask for the password on; "
				  "use -y FILE instead");

	secret s;
	char *buffer = s.buffer_.get();
	size_t used = 0;
	bool too_long = false;
	{
		// Echo goes off before the prompt shows, so nothing typed early
		// is echoed.
		echo_off quiet(tty.get(), saved);
		if (!quiet.ok())
			throw usage_error("-W: cannot turn off echo on the terminal");
		write_all(tty.get(), prompt, std::strlen(prompt));
		for (;;) {
			char c;
			ssize_t n = read(tty.get(), &c, 1);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0 || c == '\n')
				break;
			if (used < secret::capacity)
				buffer[used++] = c;
			else
				too_long = true;
			explicit_bzero(&c, sizeof c);
		}
	}
	write_all(tty.get(), "\n", 1);
	if (too_long)
		throw usage_error("-W: the password is longer than 4096 bytes");
	if (used > 0 && buffer[used - 1] == '\r')
		buffer[--used] = '\0';
	if (used == 0)
		throw usage_error("-W: no password was typed");
	return s;
}

} // namespace fedfs::tool
