// SPDX-License-Identifier: MIT
// The repository failing under the settings functions: locked by another
// process for longer than the busy timeout, a file that is no SQLite
// database, and a file system that refuses writes (a file-size limit in a
// child process).  Each function logs a clear error and gives its failure
// result, and the settings committed before are still there afterwards.
#include <fedfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/faults/settings_world.h"

namespace fedfs::test {
namespace {

// One settings call made in a child process: its result as text and the
// lines it logged.
struct call_result {
	std::string result;
	std::vector<std::string> logged;
};

std::vector<std::string> *child_log = nullptr;

void collect(int priority, const char *text)
{
	if (child_log != nullptr && priority == LOG_WARNING)
		child_log->emplace_back(text);
}

struct settings_call {
	const char *name;
	std::function<std::string()> call; // the result as text
	const char *message;               // the start of what it must log, or ""
	std::string expected; // alternatives separated by "|"
};

std::vector<settings_call> every_call(const settings_world &w)
{
	auto text = [](char *s) {
		std::string t = s != nullptr ? s : "(null)";
		std::free(s);
		return t;
	};
	const stored_nsdb &first = w.first();
	return {
		{"fedfs_zorb_lookup",
		 [&first] {
			 nsdb_info_t *info = fedfs_zorb_lookup(first.host.c_str(), first.port, 0);
			 bool got = info != nullptr;
			 fedfs_zorb_lookup_free(info);
			 return std::string(got ? "record" : "(null)");
		 },
		 "FedFS failed to find binddn property in pg cred_nsdb_example_net_389:", "(null)"},
		{"fedfs_use_loopback", [] { return std::to_string(fedfs_use_loopback()); },
		 "FedFS failed to find force_loopback property:", "-1"},
		// The defaults never fail for want of a setting: the built-in ones.
		{"fedfs_get_default_host", [text] { return text(fedfs_get_default_host()); }, "",
		 "localhost"},
		{"fedfs_get_default_port", [text] { return text(fedfs_get_default_port()); }, "",
		 "389"},
		{"fedfs_zorb_update",
		 [] {
			 nsdb_info_t info{const_cast<char *>("cn=x"), nullptr,
					  const_cast<char *>("o=x"), nullptr, nullptr};
			 int rc = fedfs_zorb_update("added.example.net", 389, &info);
			 return std::string(rc == 0 ? "0" : "failed");
		 },
		 "FedFS failed to add property to pg cred_added_example_net_389:", "failed"},
		{"fedfs_zorb_delete",
		 [&first] { return std::to_string(fedfs_zorb_delete(first.host.c_str(), first.port)); },
		 "FedFS failed to delete pg cred_nsdb_example_net_389:", "-1"},
		{"fedfs_zorb_list",
		 [] {
			 struct nsdb_list *out = nullptr;
			 int n = fedfs_zorb_list(&out);
			 for (int i = 0; i < n; ++i) {
				 std::free(out[i].hostname);
				 std::free(out[i].portnum);
			 }
			 if (n > 0)
				 std::free(out);
			 return std::to_string(n);
		 },
		 "", "0"},
		{"fedfs_set_default", [] { return std::to_string(fedfs_set_default("hostname", "x")); },
		 "FedFS failed to update default pg:", "-1"},
		{"fedfs_set_loopback", [] { return std::to_string(fedfs_set_loopback(B_TRUE)); },
		 "FedFS failed to write force_loopback property:", "-1"},
	};
}

// Starts each call in a child of its own (so that they wait for a lock side
// by side), with setup run in the child first; then collects them all.
std::vector<call_result> in_children(const std::vector<settings_call> &calls,
				     const std::function<void()> &setup = [] {})
{
	std::vector<std::pair<pid_t, int>> children;
	for (const auto &c : calls) {
		int fds[2];
		if (pipe(fds) != 0)
			throw std::runtime_error("pipe");
		std::fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			std::vector<std::string> logged;
			child_log = &logged;
			platform::set_log_sink(collect);
			setup();
			std::string out = c.call() + "\n";
			for (const auto &l : logged)
				out += l + (l.ends_with("\n") ? "" : "\n");
			(void)!write(fds[1], out.data(), out.size());
			_exit(0);
		}
		close(fds[1]);
		children.push_back({pid, fds[0]});
	}
	std::vector<call_result> results;
	for (auto [pid, fd] : children) {
		std::string text;
		char buf[1024];
		for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
			text.append(buf, static_cast<std::size_t>(n));
		close(fd);
		waitpid(pid, nullptr, 0);
		call_result r;
		std::size_t nl = text.find('\n');
		r.result = text.substr(0, nl);
		for (std::size_t at = nl + 1; nl != std::string::npos && at < text.size();) {
			std::size_t end = text.find('\n', at);
			r.logged.push_back(text.substr(at, end - at));
			at = end == std::string::npos ? text.size() : end + 1;
		}
		results.push_back(r);
	}
	return results;
}

void expect_failures(const std::vector<settings_call> &calls,
		     const std::vector<call_result> &results)
{
	for (std::size_t i = 0; i < calls.size(); ++i) {
		SCOPED_TRACE(calls[i].name);
		std::string alternatives = "|" + calls[i].expected + "|";
		EXPECT_NE(alternatives.find("|" + results[i].result + "|"), std::string::npos)
			<< results[i].result << " where " << calls[i].expected << " was expected";
		if (*calls[i].message != '\0') {
			ASSERT_FALSE(results[i].logged.empty());
			EXPECT_EQ(results[i].logged.back().rfind(calls[i].message, 0), 0u)
				<< results[i].logged.back();
		}
	}
}

class RepositoryFaults : public ::testing::Test {
protected:
	// What was committed before the fault is all still there.
	void expect_settings_kept()
	{
		EXPECT_TRUE(repository_is_sound());
		EXPECT_EQ(stored_group(world.first().group()), world.first().properties());
		EXPECT_EQ(stored_group(world.second().group()), world.second().properties());
		char *host = fedfs_get_default_host();
		EXPECT_STREQ(host, settings_world::default_host);
		std::free(host);
	}

	settings_world world;
};

TEST_F(RepositoryFaults, LockedLongerThanTheBusyTimeout)
{
	// Another process holds the write lock for longer than the 30 s the
	// library waits: until every call is over, however late a loaded
	// machine starts them (at most two minutes).  The file is in
	// write-ahead-log mode: readers go on meanwhile and see what was
	// committed; writers wait, then fail.
	int ready[2], release[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(release), 0);
	pid_t holder = fork();
	if (holder == 0) {
		close(release[1]);
		sqlite3 *db = nullptr;
		sqlite3_open(world.path().c_str(), &db);
		bool locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
		(void)!write(ready[1], locked ? "y" : "n", 1);
		pollfd until{release[0], POLLIN, 0};
		(void)poll(&until, 1, 120 * 1000);
		sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
		sqlite3_close(db);
		_exit(0);
	}
	close(release[0]);
	char c = 0;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	close(ready[1]);
	ASSERT_EQ(c, 'y');
	auto calls = every_call(world);
	// The readers, with what they read.
	for (auto &call : calls) {
		std::string name = call.name;
		if (name == "fedfs_zorb_lookup")
			call.expected = "record";
		else if (name == "fedfs_use_loopback")
			call.expected = "0";
		else if (name == "fedfs_get_default_host")
			call.expected = settings_world::default_host;
		else if (name == "fedfs_get_default_port")
			call.expected = settings_world::default_port;
		else if (name == "fedfs_zorb_list")
			call.expected = "3";
		else
			continue;
		call.message = "";
	}
	auto started = std::chrono::steady_clock::now();
	auto results = in_children(calls);
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
	close(release[1]);
	waitpid(holder, nullptr, 0);
	EXPECT_GE(took.count(), 29.0) << "the writers did not wait for the lock";
	expect_failures(calls, results);
	for (const auto &r : results)
		for (const auto &l : r.logged)
			EXPECT_NE(l.find("locked"), std::string::npos) << l;
	expect_settings_kept();
}

TEST_F(RepositoryFaults, AFileThatIsNoDatabase)
{
	{
		std::ofstream out(world.path(), std::ios::binary | std::ios::trunc);
		out << "these are not the settings you are looking for\n";
	}
	std::ifstream in(world.path(), std::ios::binary);
	std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	auto calls = every_call(world);
	expect_failures(calls, in_children(calls));
	// Nothing was written over the file.
	std::ifstream again(world.path(), std::ios::binary);
	std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
	EXPECT_EQ(after, before);
	world.restore();
	expect_settings_kept();
}

TEST_F(RepositoryFaults, AFileSystemThatRefusesWrites)
{
	// In each child, no file may grow past 1 KiB: the journal cannot be
	// written.
	auto refuse_writes = [] {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit limit{1024, 1024};
		setrlimit(RLIMIT_FSIZE, &limit);
	};
	const std::vector<settings_call> writers = {
		{"fedfs_zorb_update",
		 [] {
			 nsdb_info_t info{const_cast<char *>("cn=x"), nullptr,
					  const_cast<char *>("o=x"), nullptr, nullptr};
			 return std::to_string(fedfs_zorb_update("added.example.net", 389, &info));
		 },
		 "FedFS failed to add property to pg cred_added_example_net_389:", "-1"},
		{"fedfs_zorb_update changing a stored NSDB",
		 [this] {
			 nsdb_info_t info = world.second().record();
			 info.binddn = const_cast<char *>("cn=changed");
			 return std::to_string(
				 fedfs_zorb_update(world.second().host.c_str(), world.second().port, &info));
		 },
		 // 1 when the group is reached and a property write fails.
		 "FedFS failed to add property to pg cred_10_1_2_3_636:", "1|-1"},
		{"fedfs_zorb_delete",
		 [this] {
			 return std::to_string(
				 fedfs_zorb_delete(world.first().host.c_str(), world.first().port));
		 },
		 "FedFS failed to delete pg cred_nsdb_example_net_389:", "-1"},
		{"fedfs_set_default", [] { return std::to_string(fedfs_set_default("port", "1")); },
		 "FedFS failed to update default pg:", "-1"},
		{"fedfs_set_loopback", [] { return std::to_string(fedfs_set_loopback(B_TRUE)); },
		 "FedFS failed to write force_loopback property:", "-1"},
	};
	// One after the other: each must meet the refusal, not another's lock.
	for (const auto &w : writers)
		expect_failures({w}, in_children({w}, refuse_writes));
	expect_settings_kept();
}

} // namespace
} // namespace fedfs::test
