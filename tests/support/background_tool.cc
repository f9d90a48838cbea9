// SPDX-License-Identifier: MIT
#include "tests/support/background_tool.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/tool_runner.h"

extern char **environ;

namespace fedfs::test {

background_fedfs::background_fedfs(const std::vector<std::string> &args)
{
	const std::string binary = fedfs_binary();
	std::vector<char *> argv{const_cast<char *>(binary.c_str())};
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	const std::string out = dir_.file("output");
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_adddup2(&actions, 1, 2);
	int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		throw std::runtime_error("cannot start " + binary);
}

background_fedfs::~background_fedfs()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

std::string background_fedfs::output() const
{
	std::ifstream in(dir_.file("output"));
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int background_fedfs::stop()
{
	if (pid_ <= 0)
		return -1;
	kill(pid_, SIGTERM);
	int status = 0;
	waitpid(pid_, &status, 0);
	pid_ = -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace fedfs::test
