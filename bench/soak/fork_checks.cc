// SPDX-License-Identifier: MIT
#include "bench/soak/fork_checks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/soak/judging.h"
#include "fedfs.h"

namespace fedfs::soak {
namespace {

using namespace std::chrono_literals;

void write_all(int fd, const std::string &text)
{
	std::size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += std::size_t(n);
	}
}

std::string line(const char *kind, instant from, instant to, int result,
		 const std::vector<std::string> &fields)
{
	std::string s = std::string(kind) + "\t" + std::to_string(to_ns(from)) + "\t" +
			std::to_string(to_ns(to)) + "\t" + std::to_string(result);
	for (const std::string &f : fields)
		s += "\t" + f;
	return s + "\n";
}

// What the child does, then _exit: nothing of the parent's soak records
// is touched (their locks may be held by threads the child does not have).
[[noreturn]] void child(const nsdb_target &t, const std::string &fsn, int out)
{
	std::string report;
	{
		nsdb_entry **records = nullptr;
		const instant from = soak_clock::now();
		const int n = nsdb_lookup(t.host.c_str(), t.port, fsn.c_str(), 0, &records);
		const instant to = soak_clock::now();
		resolution_answer a = read_resolution(n, records);
		if (n > 0)
			nsdb_free(n, records);
		std::vector<std::string> fields{fsn, a.field_error, a.reason};
		fields.insert(fields.end(), a.fsls.begin(), a.fsls.end());
		report += line("resolve", from, to, n, fields);
	}
	{
		char **list = nullptr;
		const instant from = soak_clock::now();
		const int n = list_fsns(t.host.c_str(), t.port, t.nce.c_str(), &list);
		const instant to = soak_clock::now();
		std::vector<std::string> fields{n < 0 ? last_reason() : ""};
		for (int i = 0; i < n; ++i)
			fields.emplace_back(list[i]);
		if (n >= 0)
			free_fsns(n, list);
		report += line("list_fsns", from, to, n, fields);
	}
	{
		nce_entry **nces = nullptr;
		const instant from = soak_clock::now();
		const int n = list_nces(t.host.c_str(), t.port, &nces);
		const instant to = soak_clock::now();
		std::vector<std::string> fields{n <= 0 ? last_reason() : ""};
		for (int i = 0; i < n; ++i)
			fields.emplace_back(nces[i]->dn != nullptr ? nces[i]->dn : "(null)");
		if (n > 0)
			free_nces(n, nces);
		report += line("list_nces", from, to, n, fields);
	}
	write_all(out, report);
	_exit(0);
}

// The call stacks of a hung child, as gdb prints them (its frames only),
// for the report; "" when gdb is not there.
std::string stacks_of(pid_t pid)
{
	const std::string command = "gdb -p " + std::to_string(pid) +
				    " -batch -nx -ex 'thread apply all bt' 2>/dev/null";
	std::string frames;
	if (FILE *gdb = popen(command.c_str(), "r")) {
		char line[1024];
		while (std::fgets(line, sizeof line, gdb) != nullptr)
			if (line[0] == '#' || std::strncmp(line, "Thread ", 7) == 0)
				frames += line;
		pclose(gdb);
	}
	return frames.empty() ? "(no stacks: gdb is not installed or could not attach)" : "\n" + frames;
}

std::vector<std::string> split_tabs(const std::string &s)
{
	std::vector<std::string> parts;
	std::size_t start = 0;
	for (;;) {
		std::size_t tab = s.find('\t', start);
		parts.push_back(s.substr(start, tab - start));
		if (tab == std::string::npos)
			return parts;
		start = tab + 1;
	}
}

void judge_child_report(const nsdb_target &t, const std::string &report, call_tally &tally,
			tally_board &board)
{
	std::istringstream lines(report);
	for (std::string l; std::getline(lines, l);) {
		std::vector<std::string> f = split_tabs(l);
		if (f.size() < 5)
			continue;
		instant from, to;
		int result;
		try {
			from = from_ns(std::stoll(f[1]));
			to = from_ns(std::stoll(f[2]));
			result = std::stoi(f[3]);
		} catch (const std::logic_error &) {
			board.note("forked child failed", soak_clock::now(), "unreadable report: " + l);
			continue;
		}
		if (f[0] == "resolve" && f.size() >= 7) {
			resolution_answer a;
			a.result = result;
			a.field_error = f[5];
			a.reason = f[6];
			a.fsls.assign(f.begin() + 7, f.end());
			judge_resolution(t, origin::child, call_kind::resolve, f[4], a, from, to, tally,
					 board);
		} else {
			listing_answer a;
			a.result = result;
			a.reason = f[4];
			a.items.assign(f.begin() + 5, f.end());
			if (f[0] == "list_fsns")
				judge_fsn_listing(t, origin::child, a, from, to, tally, board);
			else
				judge_nce_listing(t, origin::child, a, from, to, tally, board);
		}
	}
}

} // namespace

void fork_loop(const nsdb_target &t, run_control &c, std::chrono::milliseconds interval,
	       std::chrono::seconds child_limit, unsigned seed, fork_counts &counts,
	       std::mutex &counts_lock)
{
	std::mt19937 rng(seed);
	call_tally &tally = c.board->new_tally();
	const std::vector<std::string> &fsns = t.history->fsns();
	while (!c.stopping.load()) {
		std::this_thread::sleep_for(std::chrono::milliseconds(
			std::uniform_int_distribution<long>(interval.count() / 2,
							    interval.count() * 3 / 2)(rng)));
		const std::string fsn = fsns[std::uniform_int_distribution<std::size_t>(
			0, fsns.size() - 1)(rng)];
		int pipe_fds[2];
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			continue;
		const instant forked = soak_clock::now();
		const pid_t pid = fork();
		if (pid == 0) {
			close(pipe_fds[0]);
			child(t, fsn, pipe_fds[1]);
		}
		close(pipe_fds[1]);
		if (pid < 0) {
			close(pipe_fds[0]);
			c.board->note("fork failed", forked, std::strerror(errno));
			continue;
		}
		// Read until the child closes its end, or the limit.
		std::string report;
		const instant deadline = forked + child_limit;
		for (;;) {
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - soak_clock::now());
			if (left <= 0ms)
				break;
			pollfd p{pipe_fds[0], POLLIN, 0};
			if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
				continue;
			char buf[4096];
			ssize_t n = read(pipe_fds[0], buf, sizeof buf);
			if (n > 0)
				report.append(buf, std::size_t(n));
			else if (n == 0 || errno != EINTR)
				break;
		}
		close(pipe_fds[0]);
		int status = 0;
		pid_t done = 0;
		while ((done = waitpid(pid, &status, WNOHANG)) == 0 && soak_clock::now() < deadline)
			std::this_thread::sleep_for(5ms);
		const instant ended = soak_clock::now();
		bool hung = false, failed = false;
		if (done != pid) {
			hung = true;
			const std::string stacks = stacks_of(pid);
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			c.board->note("forked child hung", forked,
				      "pid " + std::to_string(pid) + " had not exited after " +
					      std::to_string(child_limit.count()) + " s; it had reported: " +
					      (report.empty() ? "nothing" : report) + "; its threads: " +
					      stacks);
		} else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			failed = true;
			c.board->note("forked child failed", forked,
				      WIFSIGNALED(status)
					      ? "killed by signal " + std::to_string(WTERMSIG(status))
					      : "exit status " + std::to_string(WEXITSTATUS(status)));
		}
		judge_child_report(t, report, tally, *c.board);
		std::lock_guard hold(counts_lock);
		++counts.forks;
		counts.hung += hung;
		counts.failed += failed;
		counts.longest_s = std::max(counts.longest_s, seconds_between(forked, ended));
	}
}

} // namespace fedfs::soak
