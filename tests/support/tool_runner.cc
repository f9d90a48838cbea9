// SPDX-License-Identifier: MIT
#include "tests/support/tool_runner.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/pty_child.h"

extern char **environ;

namespace fedfs::test {
namespace {

std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args)
{
	std::vector<char *> argv{const_cast<char *>(program.c_str())};
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	return argv;
}

int wait_for(pid_t pid)
{
	int wstatus = 0;
	while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
	}
	if (WIFEXITED(wstatus))
		return WEXITSTATUS(wstatus);
	if (WIFSIGNALED(wstatus))
		return 128 + WTERMSIG(wstatus);
	return -1;
}

void write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += static_cast<size_t>(n);
	}
}

} // namespace

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

nlohmann::json parsed(const tool_result &r)
{
	EXPECT_EQ(r.status, 0) << r.err;
	return nlohmann::json::parse(r.out); // throws, failing the test, on anything else
}

std::string fedfs_binary()
{
	return FEDFS_BINARY_DIR "/tools/fedfs";
}

tool_result run_fedfs(const std::vector<std::string> &args, const std::string &input)
{
	const std::string program = fedfs_binary();
	std::vector<char *> argv = argv_of(program, args);
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw std::runtime_error("run_fedfs: pipe failed");

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in[0], 0);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err[1], 2);
	// A session of its own: no controlling terminal, so nothing can wait
	// for a developer's keyboard.
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
	pid_t pid;
	int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (rc != 0) {
		close(in[1]);
		close(out[0]);
		close(err[0]);
		throw std::runtime_error("run_fedfs: cannot start " + program + ": " +
					 std::strerror(rc));
	}
	write_all(in[1], input);
	close(in[1]);

	tool_result result{0, {}, {}};
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; ++i) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				--open_fds;
			}
		}
	}
	result.status = wait_for(pid);
	return result;
}

pty_result run_fedfs_on_pty(const std::vector<std::string> &args, const std::string &prompt,
			    const std::string &typed,
			    const std::function<void(pid_t, bool)> &at_prompt)
{
	const std::string program = fedfs_binary();
	std::vector<char *> argv = argv_of(program, args);
	pty_child child([&] {
		execv(program.c_str(), argv.data());
		return 127;
	});

	pty_result result{0, child.read_until(prompt)};
	if (result.transcript.find(prompt) != std::string::npos) {
		// The prompt may show a moment before echo goes off: wait for it.
		struct termios t {};
		for (int i = 0; i < 200; ++i) {
			if (tcgetattr(child.master(), &t) == 0 && !(t.c_lflag & ECHO))
				break;
			usleep(10000);
		}
		if (at_prompt)
			at_prompt(child.pid(), (t.c_lflag & ECHO) != 0);
		child.type(typed);
	}
	result.transcript += child.read_until("");
	result.status = child.wait();
	return result;
}

std::string process_arguments(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	for (char &c : text)
		if (c == '\0')
			c = ' ';
	return text;
}

} // namespace fedfs::test
