// SPDX-License-Identifier: MIT
#include "platform/passphrase_prompt.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace fedfs::platform {
namespace {

// Signals that would leave the terminal without echo if they ended or
// stopped the process during the read.  They are caught meanwhile and
// delivered once the terminal is restored.
constexpr int caught_signals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
				  SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t caught_count = std::size(caught_signals);

constinit volatile std::sig_atomic_t received[NSIG] = {};

// Longest pass phrase accepted; a longer line is refused, not cut short.
constexpr std::size_t max_passphrase = 4096;

extern "C" void note_signal(int signo) { received[signo] = 1; }

bool write_all(int fd, const char *text, std::size_t n)
{
	while (n > 0) {
		ssize_t w = ::write(fd, text, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		text += w;
		n -= static_cast<std::size_t>(w);
	}
	return true;
}

bool any_signal_received()
{
	for (int s : caught_signals)
		if (received[s] != 0)
			return true;
	return false;
}

enum class read_result { line, failed, interrupted };

// Waits until the terminal has input (line) or a caught signal arrives
// (interrupted).  The signals stay blocked from the check of what was
// received until the wait itself unblocks them, so one that comes just before the wait (a ^C typed
// the moment the prompt shows) still ends it instead of leaving the read
// blocked on a line the terminal has already flushed.
read_result wait_for_input(int fd)
{
	sigset_t caught, unblocked;
	sigemptyset(&caught);
	for (int s : caught_signals)
		sigaddset(&caught, s);
	for (;;) {
		if (::pthread_sigmask(SIG_BLOCK, &caught, &unblocked) != 0)
			return read_result::failed;
		if (any_signal_received()) {
			::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
			return read_result::interrupted;
		}
		struct pollfd p = {fd, POLLIN, 0};
		int ready = ::ppoll(&p, 1, nullptr, &unblocked);
		int wait_errno = errno;
		::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
		if (ready > 0)
			return read_result::line;
		if (ready < 0 && wait_errno != EINTR)
			return read_result::failed;
	}
}

// Reads one line into buf (NUL-terminated, without its newline).
read_result read_line(int fd, char *buf, std::size_t size)
{
	std::size_t len = 0;
	bool overlong = false;
	for (;;) {
		read_result waited = wait_for_input(fd);
		if (waited != read_result::line)
			return waited;
		char c;
		ssize_t r = ::read(fd, &c, 1);
		if (r < 0) {
			if (errno == EINTR && !any_signal_received())
				continue;
			return errno == EINTR ? read_result::interrupted
					      : read_result::failed;
		}
		if (r == 0 || c == '\n' || c == '\r')
			break;
		if (len + 1 < size)
			buf[len++] = c;
		else
			overlong = true;
	}
	buf[len] = '\0';
	return overlong ? read_result::failed : read_result::line;
}

// One prompt with echo off.  Sets restart when a job-control signal stopped
// the process, so that the caller asks again.
unique_secret prompt_once(const char *prompt, bool &restart)
{
	restart = false;
	unique_fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (!tty)
		return nullptr;
	struct termios saved;
	if (::tcgetattr(tty.get(), &saved) != 0)
		return nullptr;

	for (int s : caught_signals)
		received[s] = 0;
	struct sigaction catcher;
	std::memset(&catcher, 0, sizeof catcher);
	catcher.sa_handler = note_signal;
	sigemptyset(&catcher.sa_mask);
	catcher.sa_flags = 0; // no SA_RESTART: a signal ends the read
	struct sigaction previous[caught_count];
	for (std::size_t i = 0; i < caught_count; i++)
		::sigaction(caught_signals[i], &catcher, &previous[i]);

	struct termios quiet = saved;
	quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
	bool echo_off = ::tcsetattr(tty.get(), TCSAFLUSH, &quiet) == 0;

	char buf[max_passphrase + 1];
	read_result result = read_result::failed;
	// Without echo off, nothing is read: the pass phrase would show.
	if (echo_off && write_all(tty.get(), prompt, std::strlen(prompt)))
		result = read_line(tty.get(), buf, sizeof buf);

	if (echo_off) {
		while (::tcsetattr(tty.get(), TCSAFLUSH, &saved) != 0 &&
		       errno == EINTR) {
		}
		// The newline typed was not echoed.
		write_all(tty.get(), "\n", 1);
	}
	for (std::size_t i = 0; i < caught_count; i++)
		::sigaction(caught_signals[i], &previous[i], nullptr);

	unique_secret typed;
	if (result == read_result::line && buf[0] != '\0' &&
	    !any_signal_received()) {
		try {
			typed.reset(dup_cstr(buf));
		} catch (...) {
			explicit_bzero(buf, sizeof buf);
			throw;
		}
	}
	explicit_bzero(buf, sizeof buf);

	// Now that the terminal is back, deliver what was caught.
	for (int s : caught_signals) {
		if (received[s] == 0)
			continue;
		::kill(::getpid(), s);
		if (s == SIGTSTP || s == SIGTTIN || s == SIGTTOU)
			restart = true;
	}
	if (restart)
		typed.reset();
	return typed;
}

} // namespace

unique_secret read_passphrase(const char *prompt)
{
	bool restart = false;
	unique_secret typed;
	do
		typed = prompt_once(prompt, restart);
	while (restart);
	return typed;
}

std::string fill_prompt(std::string_view text, std::string_view value)
{
	std::string out;
	bool filled = false;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
			out += '%';
			++i;
		} else if (!filled && text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
			out += value;
			filled = true;
			++i;
		} else {
			out += text[i];
		}
	}
	return out;
}

} // namespace fedfs::platform
