// SPDX-License-Identifier: MIT
#include "bench/soak/settings_rewriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fedfs.h"

extern char **environ;

namespace fedfs::soak {
namespace {

volatile std::sig_atomic_t told_to_end = 0;

void on_term(int) { told_to_end = 1; }

// The environment of the other process: this one's, and under
// AddressSanitizer a small quarantine of freed blocks, so that its
// resident memory levels off within the warm-up rather than after a
// quarter of an hour (the default quarantine holds 256 MiB).
std::vector<std::string> rewriter_environment()
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; ++e)
		env.emplace_back(*e);
#if defined(__SANITIZE_ADDRESS__)
	auto asan = std::find_if(env.begin(), env.end(),
				 [](const std::string &e) { return e.starts_with("ASAN_OPTIONS="); });
	if (asan == env.end())
		env.emplace_back("ASAN_OPTIONS=quarantine_size_mb=8");
	else
		*asan += ":quarantine_size_mb=8";
#endif
	return env;
}

} // namespace

int rewrite_settings_main(const std::vector<std::string> &args)
{
	std::signal(SIGTERM, on_term);
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	const pid_t parent = getppid();
	std::vector<stored_nsdb> nsdbs;
	std::size_t at = 0;
	const int count = std::stoi(args.at(at++));
	for (int i = 0; i < count; ++i)
		nsdbs.push_back(settings_from_arguments(args, at));
	std::mt19937 rng(static_cast<unsigned>(getpid()));
	std::uint64_t written = 0, failed = 0, round = 0;
	std::string first_failure;
	const auto start = std::chrono::steady_clock::now();
	while (told_to_end == 0 && getppid() == parent) {
		const stored_nsdb &nsdb = nsdbs[round % nsdbs.size()];
		// The same settings again, mostly, so that the sessions kept for
		// the NSDB go on serving; another replica list every 10 s, which
		// retires them.
		const auto variant = static_cast<std::size_t>(
			std::chrono::duration_cast<std::chrono::seconds>(
				std::chrono::steady_clock::now() - start)
				.count() /
			10);
		if (store_settings(nsdb, variant) == 0) {
			++written;
		} else {
			++failed;
			if (first_failure.empty()) {
				const char *why = fedfs_last_error();
				first_failure = why != nullptr ? why : "(no reason given)";
			}
		}
		++round;
		std::this_thread::sleep_for(std::chrono::milliseconds(
			std::uniform_int_distribution<int>(20, 80)(rng)));
	}
	std::printf("written %llu failed %llu\n%s\n", static_cast<unsigned long long>(written),
		    static_cast<unsigned long long>(failed), first_failure.c_str());
	return 0;
}

settings_rewriter::settings_rewriter(const std::string &program,
				     const std::vector<stored_nsdb> &nsdbs)
{
	std::vector<std::string> args{program, rewrite_settings_option,
				      std::to_string(nsdbs.size())};
	for (const stored_nsdb &n : nsdbs)
		for (std::string &a : settings_arguments(n))
			args.push_back(std::move(a));
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::vector<std::string> env = rewriter_environment();
	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		throw std::runtime_error("soak: pipe failed");
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
	const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	close(fds[1]);
	output_ = fds[0];
	if (rc != 0) {
		close(output_);
		throw std::runtime_error("soak: cannot start the settings rewriter");
	}
}

settings_rewriter::~settings_rewriter()
{
	if (pid_ > 0)
		stop();
}

settings_rewriter::result settings_rewriter::stop()
{
	result r;
	if (pid_ <= 0)
		return r;
	kill(pid_, SIGTERM);
	std::string text;
	char buf[1024];
	for (;;) {
		ssize_t n = read(output_, buf, sizeof buf);
		if (n > 0)
			text.append(buf, std::size_t(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	close(output_);
	int status = 0;
	waitpid(pid_, &status, 0);
	pid_ = -1;
	r.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	unsigned long long written = 0, failed = 0;
	if (std::sscanf(text.c_str(), "written %llu failed %llu", &written, &failed) == 2) {
		r.written = written;
		r.failed = failed;
		std::size_t nl = text.find('\n');
		if (nl != std::string::npos)
			r.first_failure = text.substr(nl + 1);
		while (!r.first_failure.empty() && r.first_failure.back() == '\n')
			r.first_failure.pop_back();
	} else {
		r.exited_cleanly = false;
		r.first_failure = text;
	}
	return r;
}

} // namespace fedfs::soak
