#include "tests/faults/sweep.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FEDFS_SWEEP_HAS_LSAN 1
#endif

namespace fedfs::test::sweep {

const std::vector<long> ldap_client_errors = {-1, -2,  -3,  -4,  -5,  -6,  -7,  -8, -9,
					      -10, -11, -12, -13, -14, -15, -16, -17};

namespace {

using alloc::failure_mode;

// A child that reports no progress for this long is taken to hang.
constexpr int hang_seconds = 120;
// Enough findings to see a pattern; more only flood the report.
constexpr std::size_t finding_cap = 20;

const char *mode_name(failure_mode m)
{
	return m == failure_mode::only_nth ? "only the Nth" : "from the Nth on";
}

run *current_run = nullptr;

void capture_log(int, const char *text)
{
	alloc::suspend quiet;
	if (current_run != nullptr)
		current_run->logged_.emplace_back(text);
}

// Child to parent, one message a line: "P" progress, "F" finding, "D" done.
class reporter {
public:
	explicit reporter(int fd) : fd_(fd) {}
	void progress(failure_mode m, long n)
	{
		send("P " + std::string(mode_name(m)) + " N=" + std::to_string(n));
	}
	void finding(const std::string &text)
	{
		++sent_;
		send("F " + text);
	}
	void done(const std::string &summary) { send("D " + summary); }
	std::size_t sent() const { return sent_; }

private:
	void send(std::string line)
	{
		for (auto &c : line)
			if (c == '\n')
				c = '\x1f'; // kept apart from the line end, put back by the parent
		line += '\n';
		const char *p = line.data();
		std::size_t left = line.size();
		while (left > 0) {
			ssize_t w = write(fd_, p, left);
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0)
				_exit(3);
			p += w;
			left -= static_cast<std::size_t>(w);
		}
	}
	int fd_;
	std::size_t sent_ = 0;
};

std::string leak_text(const alloc::window_result &w)
{
	std::string t = std::to_string(w.leaks) + " block(s) made in the call are still live:";
	long shown = w.leaks < 8 ? w.leaks : 8;
	for (long i = 0; i < shown; ++i)
		t += " #" + std::to_string(w.first_leaks[i].ordinal) + " (" +
		     std::to_string(w.first_leaks[i].size) + " bytes)";
	return t;
}

class sweeper {
public:
	sweeper(const scenario &s, reporter &out) : s_(s), out_(out) {}

	void sweep()
	{
		auto started = std::chrono::steady_clock::now();
		// One run outside any window first: the one-time initialisations
		// of the libraries underneath (libldap's global options, SASL
		// plugins, SQLite) are made here and are no leak of later runs.
		settle();
		// Then a run that must succeed without leaking.
		long needed = once(0, failure_mode::only_nth).allocations;
		long highest = 0;
		for (failure_mode m : {failure_mode::only_nth, failure_mode::from_nth_on}) {
			for (long n = 1;; ++n) {
				if (out_.sent() >= finding_cap)
					return;
				if (n > s_.limit) {
					out_.finding("still reaching the failing allocation at N=" +
						     std::to_string(n));
					break;
				}
				alloc::window_result w = once(n, m);
				highest = std::max(highest, n);
				if (!w.failure_reached())
					break;
			}
		}
		auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
			std::chrono::steady_clock::now() - started);
		std::string summary = std::to_string(needed) + " allocations, N up to " +
				      std::to_string(highest) + " in both modes, " +
				      std::to_string(took.count()) + " ms";
		if (!s_.secret.empty())
			summary += "; unwiped releases of the password by libraries underneath: " +
				   std::to_string(dependency_releases_) +
				   (dependency_objects_.empty() ? "" : " (" + dependency_objects_ + ")");
		out_.done(summary);
	}

private:
	void prepare()
	{
		if (s_.prepare)
			s_.prepare();
	}
	void after(run &r)
	{
		if (s_.after)
			s_.after(r);
	}

	void settle()
	{
		prepare();
		run r(0, failure_mode::only_nth);
		current_run = &r;
		s_.call(r);
		after(r);
		current_run = nullptr;
		for (const auto &f : r.findings)
			out_.finding("without any failing allocation: " + f);
	}

	alloc::window_result once(long n, failure_mode m)
	{
		out_.progress(m, n);
		prepare();
		run r(n, m);
		current_run = &r;
		if (!s_.secret.empty())
			alloc::watch_secret(s_.secret);
		alloc::begin_window(n, m);
		s_.call(r);
		r.result_ = alloc::end_window();
		const alloc::window_result &w = *r.result_;
		if (!s_.secret.empty())
			check_secret_releases(r);
		if (w.leaks > 0)
			r.fail(leak_text(w));
		if (w.overflow)
			r.fail("more live blocks than the tracker holds");
		after(r);
		current_run = nullptr;
		report(r);
		if (w.leaks > 0 && !traced_) {
			traced_ = true;
			trace_leak(n, m, w.first_leaks[0].ordinal);
		}
		return w;
	}

	void check_secret_releases(run &r)
	{
		alloc::secret_release seen[16];
		int count = alloc::take_secret_releases(seen, 16);
		alloc::watch_secret("");
		for (int i = 0; i < count && i < 16; ++i) {
			const alloc::secret_release &rel = seen[i];
			if (rel.where.in_dependency) {
				++dependency_releases_;
				if (dependency_objects_.find(rel.where.object) == std::string::npos)
					dependency_objects_ += (dependency_objects_.empty() ? "" : ", ") +
							       std::string(rel.where.object);
				continue;
			}
			std::string what = "a block of " + std::to_string(rel.size) +
					   " bytes holding the bind password was released unwiped";
			if (!secret_described_) {
				secret_described_ = true;
				what += ", by:\n" + alloc::describe(rel.where);
			}
			r.fail(what);
		}
	}

	// Runs the same N again and prints where the first leaked block was
	// made, to standard error.
	void trace_leak(long n, failure_mode m, long ordinal)
	{
		std::fprintf(stderr, "[sweep] %s: where block #%ld of N=%ld (%s) was made:\n",
			     s_.name.c_str(), ordinal, n, mode_name(m));
		alloc::trace_ordinal(ordinal);
		prepare();
		run r(n, m);
		alloc::watch_secret("");
		current_run = &r;
		alloc::begin_window(n, m);
		s_.call(r);
		alloc::end_window();
		after(r);
		current_run = nullptr;
		alloc::trace_ordinal(0);
	}

	void report(const run &r)
	{
		if (r.findings.empty())
			return;
		const alloc::failure_site &site = r.result_->site;
		std::string context = "N=" + std::to_string(r.n()) + " (" + mode_name(r.mode()) +
				      " allocation failing";
		if (site.known)
			context += site.in_dependency ? std::string(", struck in ") + site.object
						      : std::string(", struck in the library");
		context += "): ";
		for (const auto &f : r.findings) {
			std::string text = context + f;
			if (!described_ && site.known) {
				described_ = true;
				text += "\n  the failing allocation was asked for by:\n" + alloc::describe(site);
			}
			out_.finding(text);
		}
	}

	const scenario &s_;
	reporter &out_;
	bool traced_ = false;
	bool described_ = false;
	bool secret_described_ = false;
	long dependency_releases_ = 0;
	std::string dependency_objects_;
};

[[noreturn]] void child_main(const scenario &s, int fd)
{
	reporter out(fd);
	platform::set_log_sink(capture_log);
	// The child must never return into the test program it was forked from.
	try {
		sweeper(s, out).sweep();
	} catch (const std::exception &e) {
		out.finding(std::string("the scenario threw: ") + e.what());
		std::fflush(nullptr);
		_exit(2);
	} catch (...) {
		out.finding("the scenario threw");
		std::fflush(nullptr);
		_exit(2);
	}
#if defined(FEDFS_SWEEP_HAS_LSAN)
	// Blocks that AddressSanitizer serves past malloc (its strdup) are not
	// seen by the tracker; LeakSanitizer sees them.
	if (__lsan_do_recoverable_leak_check() != 0)
		out.finding("LeakSanitizer reports a leak (its report is above)");
#endif
	std::fflush(nullptr);
	_exit(0);
}

} // namespace

bool run::reached() const
{
	if (result_)
		return result_->failure_reached();
	return alloc::window_open() && alloc::failure_reached();
}

bool run::in_dependency() const
{
	if (result_)
		return result_->site.in_dependency;
	return alloc::current_failure().in_dependency;
}

void run::fail(const std::string &what)
{
	alloc::suspend quiet;
	findings.push_back(what);
}

void run::expect_code(long got, long success, long no_memory,
		      const std::vector<long> &dependency_codes)
{
	if (got == success)
		return;
	alloc::suspend quiet;
	if (!reached()) {
		fail("returned " + std::to_string(got) + " without any failing allocation, expected " +
		     std::to_string(success));
		return;
	}
	if (got == no_memory)
		return;
	if (in_dependency())
		for (long c : dependency_codes)
			if (got == c)
				return;
	fail("returned " + std::to_string(got) + " for the failed allocation, expected " +
	     std::to_string(no_memory) + " (or " + std::to_string(success) + ")");
}

std::vector<std::string> findings_of(const scenario &s)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return {"pipe failed"};
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return {"fork failed"};
	}
	if (pid == 0) {
		close(fds[0]);
		child_main(s, fds[1]);
	}
	close(fds[1]);

	std::vector<std::string> found;
	std::string pending, last_progress = "before the first run", summary;
	bool done = false, hung = false;
	for (;;) {
		pollfd p{fds[0], POLLIN, 0};
		int ready = poll(&p, 1, hang_seconds * 1000);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready == 0) {
			hung = true;
			kill(pid, SIGKILL);
			break;
		}
		char buf[4096];
		ssize_t got = read(fds[0], buf, sizeof buf);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		pending.append(buf, static_cast<std::size_t>(got));
		for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
			std::string line = pending.substr(0, nl);
			pending.erase(0, nl + 1);
			for (auto &c : line)
				if (c == '\x1f')
					c = '\n';
			if (line.rfind("P ", 0) == 0)
				last_progress = line.substr(2);
			else if (line.rfind("F ", 0) == 0)
				found.push_back(line.substr(2));
			else if (line.rfind("D ", 0) == 0) {
				done = true;
				summary = line.substr(2);
			}
		}
	}
	close(fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (hung)
		found.push_back("no progress for " + std::to_string(hang_seconds) + " s at " +
				last_progress + ": the call hangs");
	else if (WIFSIGNALED(status))
		found.push_back("crashed with signal " + std::to_string(WTERMSIG(status)) + " at " +
				last_progress);
	else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		found.push_back("the sweep died (exit status " + std::to_string(WEXITSTATUS(status)) +
				") at " + last_progress);
	else if (!done && found.size() < finding_cap)
		found.push_back("the sweep ended early at " + last_progress);
	if (done)
		std::fprintf(stderr, "[sweep] %s: %s\n", s.name.c_str(), summary.c_str());
	return found;
}

void sweep_all(const std::vector<scenario> &scenarios)
{
	for (const auto &s : scenarios) {
		SCOPED_TRACE(s.name);
		for (const auto &f : findings_of(s))
			ADD_FAILURE() << s.name << ": " << f;
	}
}

} // namespace fedfs::test::sweep
