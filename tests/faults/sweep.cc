// SPDX-License-Identifier: MIT
#include "tests/faults/sweep.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <execinfo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nsdb/kept_sessions.h"
#include "platform/log.h"
#include "platform/repository_kept.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FEDFS_SWEEP_HAS_LSAN 1
#endif

namespace fedfs::test::sweep {

const std::vector<long> ldap_client_errors = {2,   -1,  -2,  -3,  -4,  -5,  -6,  -7,  -8,
					      -9,  -10, -11, -12, -13, -14, -15, -16, -17};

const std::vector<dependency_leak> known_dependency_leaks = {
	{"ldap_create", nullptr,
	 "libldap 2.5: ldap_initialize loses the session it was making (880 bytes) when one of "
	 "its allocations after the first fails"},
	// The message that libldap is reading (its BER element, buffer and
	// texts) is lost when an allocation fails half-way through the read.
	// A whole result that the library failed to release would still show:
	// its LDAPMessage record is made elsewhere in ldap_result.
	{"ber_get_next", "ldap_result", "libldap 2.5: a response read half-way is lost"},
	{"ldap_alloc_ber_with_options", "ldap_result", "libldap 2.5: a response read half-way is lost"},
	{"ber_scanf", "ldap_result", "libldap 2.5: a response read half-way is lost"},
	{"sasl_client_new", nullptr,
	 "Cyrus SASL 2.1: sasl_client_new loses the connection it was making when one of its "
	 "later allocations fails"},
};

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

// The child's messages to the parent, one a line: the kind's letter, a
// space, then its text.
enum class message : char {
	progress = 'P', // the run about to be made: "MODE N"
	struck = 'S',   // where its planned failure struck: a library's name,
			// "" for the library under test
	crashed = 'C',  // where it crashed, named the same way
	finding = 'F',  // something it found wrong
	done = 'D',     // the scenario's summary line; the child ends
};

// The line of a message, without its end.
std::string message_line(message kind, const std::string &text)
{
	return std::string(1, static_cast<char>(kind)) + " " + text;
}

// Child to parent, one message a line.
class reporter {
public:
	explicit reporter(int fd) : fd_(fd) {}
	void progress(failure_mode m, long n)
	{
		send(message_line(message::progress,
				  std::to_string(static_cast<int>(m)) + " " + std::to_string(n)));
	}
	// Where the planned failure struck: a library's name, or "" for the
	// library under test.
	void struck(const alloc::failure_site &site)
	{
		send(message_line(message::struck, site.in_dependency ? site.object : ""));
	}
	void finding(const std::string &text)
	{
		++sent_;
		send(message_line(message::finding, text));
	}
	void done(const std::string &summary) { send(message_line(message::done, summary)); }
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

// Where a child starts: a later child goes on after the run that made the
// one before it abort inside libldap.
struct start_point {
	failure_mode mode = failure_mode::only_nth;
	long n = 1;
	bool first = true;
};

reporter *current_reporter = nullptr;

void report_strike(const alloc::failure_site &site)
{
	if (current_reporter != nullptr)
		current_reporter->struck(site);
}

class sweeper {
public:
	sweeper(const scenario &s, reporter &out) : s_(s), out_(out) {}

	void sweep(start_point from)
	{
		auto started = std::chrono::steady_clock::now();
		// One run outside any window first: the one-time initialisations
		// of the libraries underneath (libldap's global options, SASL
		// plugins, SQLite) are made here and are no leak of later runs.
		settle();
		// Then a run that must succeed without leaking.
		long needed = from.first ? once(0, failure_mode::only_nth).allocations : 0;
		long highest = 0;
		for (failure_mode m : {failure_mode::only_nth, failure_mode::from_nth_on}) {
			if (m == failure_mode::only_nth && from.mode != m)
				continue;
			for (long n = m == from.mode ? from.n : 1;; ++n) {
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
		std::string summary = (from.first ? std::to_string(needed) + " allocations, "
						  : std::string("resumed, ")) + "N up to " +
				      std::to_string(highest) + " in both modes, " +
				      std::to_string(took.count()) + " ms";
		if (known_leaks_ > 0)
			summary += "; blocks lost by libldap or SASL themselves: " +
				   std::to_string(known_leaks_);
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
		release_kept(r);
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
		release_kept(r);
		r.result_ = alloc::end_window();
		const alloc::window_result &w = *r.result_;
		if (!s_.secret.empty())
			check_secret_releases(r);
		if (w.leaks > 0 && !all_known_dependency_leaks(n, m, w))
			r.fail(leak_text(w));
		if (w.overflow)
			r.fail("more live blocks than the tracker holds");
		after(r);
		current_run = nullptr;
		report(r);
		if (!r.findings.empty() && w.leaks > 0 && !traced_) {
			traced_ = true;
			trace_leak(n, m, w);
		}
		return w;
	}

	void release_kept(run &r)
	{
		alloc::suspend quiet;
		// The settings readers keep their repository connection; closed
		// here, its blocks are not taken for a leak of the call.
		platform::close_kept_repository();
		// And the sessions kept behind the plain calls theirs.
		nsdb::close_kept_sessions();
		if (s_.release_kept)
			s_.release_kept(r);
	}

	// Runs the same N again, recording where the leaked blocks were made:
	// true when every one of them is a known leak of a library underneath.
	bool all_known_dependency_leaks(long n, failure_mode m, const alloc::window_result &w)
	{
		constexpr long kept = sizeof w.first_leaks / sizeof w.first_leaks[0];
		if (w.leaks > kept)
			return false;
		long ordinals[kept];
		for (long i = 0; i < w.leaks; ++i)
			ordinals[i] = w.first_leaks[i].ordinal;
		alloc::capture_ordinals(ordinals, static_cast<int>(w.leaks));
		rerun(n, m);
		bool known = true;
		for (long i = 0; i < w.leaks && known; ++i) {
			alloc::failure_site made = alloc::stack_of(ordinals[i]);
			bool matched = false;
			for (const auto &k : known_dependency_leaks)
				matched = matched ||
					  (alloc::stack_passes_through(made, k.function) &&
					   (k.through == nullptr ||
					    alloc::stack_passes_through(made, k.through)));
			known = matched;
		}
		alloc::capture_ordinals(nullptr, 0);
		if (known)
			known_leaks_ += w.leaks;
		return known;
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

	// Runs the same N again and prints where the leaked blocks were made,
	// to standard error.
	void trace_leak(long n, failure_mode m, const alloc::window_result &w)
	{
		constexpr long kept = sizeof w.first_leaks / sizeof w.first_leaks[0];
		long ordinals[kept];
		long count = w.leaks < kept ? w.leaks : kept;
		for (long i = 0; i < count; ++i)
			ordinals[i] = w.first_leaks[i].ordinal;
		alloc::capture_ordinals(ordinals, static_cast<int>(count));
		rerun(n, m);
		for (long i = 0; i < count; ++i)
			std::fprintf(stderr, "[sweep] %s: block #%ld of N=%ld (%s) was made by:\n%s",
				     s_.name.c_str(), ordinals[i], n, mode_name(m),
				     alloc::describe(alloc::stack_of(ordinals[i])).c_str());
		alloc::capture_ordinals(nullptr, 0);
	}

	// The same run once more, its findings dropped.
	void rerun(long n, failure_mode m)
	{
		prepare();
		run again(n, m);
		current_run = &again;
		alloc::begin_window(n, m);
		s_.call(again);
		release_kept(again);
		alloc::end_window();
		after(again);
		current_run = nullptr;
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
	long known_leaks_ = 0;
	std::string dependency_objects_;
};

#if !defined(FEDFS_SWEEP_HAS_LSAN)
constinit int crash_fd = -1;

bool runtime_object(const char *base)
{
	for (const char *w : {"libc.so", "libstdc++.so", "libgcc_s.so"})
		if (std::strncmp(base, w, std::strlen(w)) == 0)
			return true;
	return false;
}

// Prints the call stack of a crash, and tells the parent where it
// happened (a crashed message), before the signal ends the child.  (Under AddressSanitizer its own report does.)
extern "C" void print_crash_stack(int signo)
{
	void *frames[64];
	int n = backtrace(frames, 64);
	const char text[] = "[sweep] the child crashed here:\n";
	(void)!write(2, text, sizeof text - 1);
	backtrace_symbols_fd(frames, n, 2);
	Dl_info self{};
	dladdr(reinterpret_cast<void *>(&print_crash_stack), &self);
	for (int i = 1; i < n; ++i) {
		Dl_info info{};
		if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr)
			continue;
		const char *base = std::strrchr(info.dli_fname, '/');
		base = base != nullptr ? base + 1 : info.dli_fname;
		if (info.dli_fbase != self.dli_fbase && runtime_object(base))
			continue;
		char line[128];
		int len = std::snprintf(line, sizeof line, "%c %s\n",
					static_cast<char>(message::crashed),
					info.dli_fbase == self.dli_fbase ? "" : base);
		if (len > 0)
			(void)!write(crash_fd, line, static_cast<std::size_t>(len));
		break;
	}
	raise(signo);
}
#endif

[[noreturn]] void child_main(const scenario &s, int fd, start_point from)
{
#if !defined(FEDFS_SWEEP_HAS_LSAN)
	crash_fd = fd;
	struct sigaction crash {};
	crash.sa_handler = print_crash_stack;
	crash.sa_flags = SA_RESETHAND;
	for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
		sigaction(signo, &crash, nullptr);
#endif
	reporter out(fd);
	current_reporter = &out;
	alloc::on_failure(report_strike);
	platform::set_log_sink(capture_log);
	// The child must never return into the test program it was forked from.
	try {
		sweeper(s, out).sweep(from);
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

namespace {

// What one child reported before it ended.
struct child_outcome {
	std::vector<std::string> findings;
	bool done = false;
	bool hung = false;
	int status = 0;
	start_point last; // the run in progress at the end
	std::string struck_in; // where that run's failure struck ("" if none)
	std::string crashed_in; // where the child crashed, when it told
	std::string summary;
};

child_outcome sweep_in_child(const scenario &s, start_point from)
{
	child_outcome out;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		out.findings.push_back("pipe failed");
		return out;
	}
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		out.findings.push_back("fork failed");
		return out;
	}
	if (pid == 0) {
		close(fds[0]);
		child_main(s, fds[1], from);
	}
	close(fds[1]);

	std::string pending;
	out.last = {from.mode, 0, false};
	for (;;) {
		pollfd p{fds[0], POLLIN, 0};
		int ready = poll(&p, 1, hang_seconds * 1000);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready == 0) {
			out.hung = true;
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
			std::string body = line.size() > 2 ? line.substr(2) : "";
			switch (static_cast<message>(line[0])) {
			case message::progress: {
				int mode = 0;
				long n = 0;
				std::sscanf(body.c_str(), "%d %ld", &mode, &n);
				out.last = {static_cast<failure_mode>(mode), n, false};
				out.struck_in.clear();
				out.crashed_in.clear();
				break;
			}
			case message::struck:
				out.struck_in = body.empty() ? "the library" : body;
				break;
			case message::crashed:
				out.crashed_in = body.empty() ? "the library" : body;
				break;
			case message::finding:
				out.findings.push_back(body);
				break;
			case message::done:
				out.done = true;
				out.summary = body;
				break;
			}
		}
	}
	close(fds[0]);
	while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
	}
	return out;
}

std::string at(const start_point &p)
{
	return std::string(mode_name(p.mode)) + " N=" + std::to_string(p.n);
}

// OpenLDAP's libraries, and Cyrus SASL that it drives.
bool is_libldap(const std::string &object)
{
	return object.rfind("libldap", 0) == 0 || object.rfind("liblber", 0) == 0 ||
	       object.rfind("libsasl2", 0) == 0;
}

// libldap and liblber are built with their assertions on, some of which
// fire when one of their own allocations fails, and a failed allocation of
// a connection's I/O layers leaves them writing through a NULL pointer:
// such a run cannot be made.  It is one whose failure struck inside them
// and which crashed inside them (under AddressSanitizer, which reports
// the crash itself, one that aborted).
bool aborted_inside_libldap(const child_outcome &c)
{
	if (!WIFSIGNALED(c.status) || !is_libldap(c.struck_in))
		return false;
	int signo = WTERMSIG(c.status);
	if (c.crashed_in.empty())
		return signo == SIGABRT;
	return (signo == SIGABRT || signo == SIGSEGV || signo == SIGBUS) &&
	       is_libldap(c.crashed_in);
}

} // namespace

std::vector<std::string> findings_of(const scenario &s)
{
	std::vector<std::string> found;
	std::vector<std::string> aborted;
	start_point from;
	for (;;) {
		child_outcome c = sweep_in_child(s, from);
		found.insert(found.end(), c.findings.begin(), c.findings.end());
		if (c.done) {
			std::string note = c.summary;
			if (!aborted.empty()) {
				note += "; runs where libldap crashed or aborted by itself (skipped):";
				for (const auto &a : aborted)
					note += " " + a;
			}
			std::fprintf(stderr, "[sweep] %s: %s\n", s.name.c_str(), note.c_str());
			return found;
		}
		if (c.hung) {
			found.push_back("no progress for " + std::to_string(hang_seconds) + " s at " +
					at(c.last) + ": the call hangs");
			return found;
		}
		if (aborted_inside_libldap(c) && c.last.n > 0 && aborted.size() < 200) {
			aborted.push_back(at(c.last));
			from = {c.last.mode, c.last.n + 1, false};
			continue;
		}
		if (WIFSIGNALED(c.status))
			found.push_back("crashed with signal " + std::to_string(WTERMSIG(c.status)) +
					" at " + at(c.last) +
					(c.struck_in.empty() ? "" : ", the failure struck in " + c.struck_in) +
					(c.crashed_in.empty() ? "" : ", the crash in " + c.crashed_in));
		else if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0)
			found.push_back("the sweep died (exit status " +
					std::to_string(WEXITSTATUS(c.status)) + ") at " + at(c.last));
		else if (found.size() < finding_cap)
			found.push_back("the sweep ended early at " + at(c.last));
		return found;
	}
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
