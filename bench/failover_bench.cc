// SPDX-License-Identifier: MIT
// Benchmark 9: the extra cost of a resolution when the first server of a
// replicated NSDB is refused, stopped or black-holed, against one through a
// direct connection to the live server.
//
// The NSDB's own host is dead, and its stored replica is the benchmark
// NSDB:
//   refused     a port of 127.0.0.1 bound but not listening: the connection
//               is refused at once;
//   stopped     the second NSDB of the run, SIGSTOPped for the benchmark:
//               the kernel completes the handshake and nothing answers;
//   black_hole  a port of 127.0.0.1 that listens and never answers.
// Three ways to resolve (a resolution with every cache emptied first, so
// that each call connects, discovers the NCEs and searches):
//   plain    nsdb_lookup of the NSDB;
//   ext      nsdb_connect_ext of the NSDB, nsdb_lookup_ext on the session,
//            the unbind;
//   process  a fresh `fedfs --nsdb HOST:PORT resolve FSN` process.
// "first": each call is the process's first to its own host (the library
// remembers a server it could not reach, at most 32 of them, so the calls
// take their own host in turn from 64); "after": every call to one own
// host, after a first untimed one, so the library tries the replica first.
// A fresh process is always a first call.  The baseline is the same call
// against the live server itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <ldap.h>

#include "bench/bench_config.h"
#include "bench/own_sessions.h"
#include "bench/paired_timer.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

extern char **environ;

namespace fedfs::bench {

namespace {

// A socket on a free port of 127.0.0.1, listening or not.
class dead_server {
public:
	explicit dead_server(bool listening)
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
		    (listening && listen(fd_, 4096) != 0))
			return;
		port_ = ntohs(a.sin_port);
	}
	~dead_server()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	dead_server(const dead_server &) = delete;
	dead_server &operator=(const dead_server &) = delete;

	int port() const { return port_; } // 0 when it could not be made

private:
	int fd_ = -1;
	int port_ = 0;
};

enum class dead { refused, stopped, black_hole };
enum class way { plain, ext, process };

struct server {
	std::string host;
	int port = 0;
};

// The settings of host:port, the dead own host of an NSDB whose replica is
// the benchmark NSDB.
bool store_replicated(const server &own)
{
	const nsdb_target &live = config().nsdb;
	std::string nce = live.nce;
	char empty[] = "";
	nsdb_info_t info{empty, nullptr, nce.data(), nullptr, nullptr};
	std::string replica = live.host + ":" + std::to_string(live.port);
	char *replicas[] = {replica.data(), nullptr};
	nsdb_ext_info_t ext{replicas, nullptr, nullptr, nullptr};
	return fedfs_zorb_update(own.host.c_str(), own.port, &info) == 0 &&
	       fedfs_zorb_ext_update(own.host.c_str(), own.port, &ext) == 0;
}

// More dead own hosts than the library remembers unreachable servers (32).
constexpr int own_hosts = 64;

// The own hosts of a benchmark, and the sockets behind them.
struct dead_hosts {
	std::vector<std::unique_ptr<dead_server>> sockets;
	std::vector<server> hosts;
};

// The next address of the stopped server to take: the benchmarks of one
// run share its addresses, and each takes those no other took before it,
// which the library does not remember yet.
int next_stopped_address = 0;

bool make_hosts(benchmark::State &state, dead kind, int count, dead_hosts &out)
{
	for (int i = 0; i < count; ++i) {
		if (kind == dead::stopped) {
			// 127.0.0.1, 127.0.0.2, ...: the addresses the stopped
			// server listens on, each an NSDB of its own to the library.
			if (i >= config().stopped_addresses)
				break;
			const int at = (next_stopped_address + i) % config().stopped_addresses;
			out.hosts.push_back({"127.0.0." + std::to_string(at + 1), config().stopped_port});
		} else {
			out.sockets.push_back(std::make_unique<dead_server>(kind == dead::black_hole));
			if (!check(state, out.sockets.back()->port() != 0, "no port for the dead server"))
				return false;
			out.hosts.push_back({"127.0.0.1", out.sockets.back()->port()});
		}
		if (!check(state, store_replicated(out.hosts.back()), "the settings cannot be stored"))
			return false;
	}
	return check(state, !out.hosts.empty(), "no own host");
}

const std::string &fsn_of(std::size_t i)
{
	const auto &fsns = config().nsdb.fsns;
	return fsns[i % fsns.size()];
}

// Nothing cached for the NSDB: the resolution connects and discovers.
void forget(const server &s, const std::string &fsn)
{
	nce_cache_flush(s.host.c_str(), s.port);
	nsdb_lookup_flush(s.host.c_str(), s.port, fsn.c_str());
}

bool resolve_plain(const server &s, const std::string &fsn)
{
	forget(s, fsn);
	nsdb_entry **found = nullptr;
	const int n = nsdb_lookup(s.host.c_str(), s.port, fsn.c_str(), 0, &found);
	if (n > 0)
		nsdb_free(n, found);
	return n > 0;
}

bool resolve_ext(const server &s, const std::string &fsn)
{
	forget(s, fsn);
	LDAP *raw = nullptr;
	if (nsdb_connect_ext(s.host.c_str(), s.port, nullptr, nullptr, &raw) != 0)
		return false;
	nsdb::unique_ldap ld(raw);
	int count = 0;
	nsdb_entry **found = nullptr;
	const int rc = nsdb_lookup_ext(ld.get(), nullptr, fsn.c_str(), 0, &count, &found);
	nsdb_free(count, found);
	return rc == 0 && count > 0;
}

// A fresh fedfs process resolves the FSN, its output thrown away.
bool resolve_process(const server &s, const std::string &fsn)
{
	std::string tool = config().fedfs_tool, nsdb_option = "--nsdb",
		    where = s.host + ":" + std::to_string(s.port), command = "resolve", uuid = fsn;
	char *argv[] = {tool.data(), nsdb_option.data(), where.data(), command.data(), uuid.data(),
			nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
	pid_t pid = 0;
	const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		return false;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return false;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool resolve(way how, const server &s, const std::string &fsn)
{
	switch (how) {
	case way::plain:
		return resolve_plain(s, fsn);
	case way::ext:
		return resolve_ext(s, fsn);
	case way::process:
		return resolve_process(s, fsn);
	}
	return false;
}

// The stopped server held for the benchmark, and let go after it.
struct held_stopped {
	explicit held_stopped(bool hold) : pid(hold ? config().stopped_pid : 0)
	{
		if (pid == 0)
			return;
		kill(pid, SIGSTOP);
		// The signal takes effect a moment later: until then the server
		// would still answer.
		for (int i = 0; i < 1000 && !stopped(); ++i)
			usleep(1000);
	}
	bool stopped() const
	{
		std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
		std::string line;
		std::getline(stat, line);
		const std::size_t close = line.rfind(')');
		return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
	}
	~held_stopped()
	{
		if (pid != 0)
			kill(pid, SIGCONT);
	}
	held_stopped(const held_stopped &) = delete;
	held_stopped &operator=(const held_stopped &) = delete;
	pid_t pid;
};

void failover(benchmark::State &state, dead kind, way how, bool first)
{
	// Each call connects: what a failover costs a connection.
	const own_sessions own;
	dead_hosts owns;
	if (!make_hosts(state, kind, first ? own_hosts : 1, owns))
		return;
	held_stopped stopped(kind == dead::stopped);
	const nsdb_target &live = config().nsdb;
	const server direct{live.host, live.port};
	if (!first && !check(state, resolve(how, owns.hosts[0], fsn_of(0)),
			     "the first resolution did not fail over"))
		return;
	paired_timer<> timer(state);
	std::size_t next = 0;
	for (auto _ : state) {
		const server &own = owns.hosts[next % owns.hosts.size()];
		const std::string &fsn = fsn_of(next++);
		bool failed_over = false, straight = false;
		timer.round([&] { failed_over = resolve(how, own, fsn); },
			    [&] { straight = resolve(how, direct, fsn); });
		if (!check(state, failed_over, "the resolution did not fail over to the replica") ||
		    !check(state, straight, "the resolution through the live server failed"))
			break;
	}
	timer.finish();
	if (kind == dead::stopped)
		next_stopped_address += first ? static_cast<int>(std::min<std::size_t>(
						       next, owns.hosts.size()))
					      : 1;
	for (const server &own : owns.hosts)
		(void)fedfs_zorb_delete(own.host.c_str(), own.port);
}

const char *name_of(dead kind)
{
	return kind == dead::refused ? "refused" : kind == dead::stopped ? "stopped" : "black_hole";
}

const char *name_of(way how)
{
	return how == way::plain ? "plain" : how == way::ext ? "ext" : "process";
}

} // namespace

void register_failover_benchmarks()
{
	for (const way how : {way::plain, way::ext, way::process}) {
		if (how == way::process && config().fedfs_tool.empty())
			continue;
		for (const dead kind : {dead::refused, dead::stopped, dead::black_hole}) {
			if (kind == dead::stopped && config().stopped_pid == 0)
				continue;
			for (const bool first : {true, false}) {
				// A refused server costs nothing to wait for, and a
				// fresh process is always a first call.
				if (!first && (kind == dead::refused || how == way::process))
					continue;
				const std::string name = std::string("9_failover/") + name_of(how) + "/" +
							 name_of(kind) +
							 (kind == dead::refused || how == way::process
								  ? ""
								  : first ? "_first"
									  : "_after");
				const bool waits = first && kind != dead::refused;
				auto *b = configure(benchmark::RegisterBenchmark(
							    name.c_str(),
							    [=](benchmark::State &state) {
								    failover(state, kind, how, first);
							    }),
						    waits || how == way::process ? benchmark::kMillisecond
										 : benchmark::kMicrosecond);
				// Each first call waits out the stagger delay: a few tell it.
				if (!config().smoke && (waits || how == way::process))
					b->Iterations(10);
			}
		}
	}
}

} // namespace fedfs::bench
