// SPDX-License-Identifier: MIT
// Benchmark 9: the extra cost of a failover to a replica, against a direct
// connection to the live server.
//
// The NSDB's own host is 127.0.0.1 at a port of this program's, and its
// stored replica is the benchmark NSDB:
//   refused  the port is bound but not listening: the connection is
//            refused at once;
//   stopped  the port listens but nothing accepts or answers, which is what
//            a SIGSTOPped server looks like to a client (the kernel
//            completes the handshake): the bind waits out the connect
//            limit, shortened here to 200 ms (5 s by default) through
//            libldap's global LDAP_OPT_NETWORK_TIMEOUT, which the library
//            keeps as an administrator's setting.
//   stopped_remembered  as stopped, but every call to the same own host:
//            after the first (untimed) failover the library remembers the
//            stopped server and tries the replica first.
// The library's side: nsdb_connect of that NSDB, which fails over, and the
// unbind; refused and stopped take a fresh own host for each call, so each
// is a first failover.  The baseline: nsdb_connect of the benchmark NSDB
// itself (its settings read, connect, anonymous bind) and the unbind.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <ldap.h>

#include "bench/bench_config.h"
#include "bench/paired_timer.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "platform/c_handles.h"

namespace fedfs::bench {

namespace {

constexpr long stopped_connect_limit_ms = 200;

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

// The settings of 127.0.0.1:port, the dead own host of an NSDB whose
// replica is the benchmark NSDB.
bool store_replicated(int port)
{
	const nsdb_target &live = config().nsdb;
	std::string nce = live.nce;
	char empty[] = "";
	nsdb_info_t info{empty, nullptr, nce.data(), nullptr, nullptr};
	std::string replica = live.host + ":" + std::to_string(live.port);
	char *replicas[] = {replica.data(), nullptr};
	nsdb_ext_info_t ext{replicas, nullptr, nullptr, nullptr};
	return fedfs_zorb_update("127.0.0.1", port, &info) == 0 &&
	       fedfs_zorb_ext_update("127.0.0.1", port, &ext) == 0;
}

// More dead own hosts than the library remembers unreachable servers (32),
// taken in turn: each call finds its own host forgotten again, as on a
// first failover.
constexpr int own_hosts = 64;

// first: every call is the first failover to its own host; else all calls
// go to one own host, which the library remembers after the first call.
void failover(benchmark::State &state, bool stopped, bool first)
{
	std::vector<std::unique_ptr<dead_server>> owns;
	for (int i = 0; i < (first ? own_hosts : 1); ++i) {
		owns.push_back(std::make_unique<dead_server>(stopped));
		if (!check(state, owns.back()->port() != 0, "no port for the dead server") ||
		    !check(state, store_replicated(owns.back()->port()),
			   "the settings cannot be stored"))
			return;
	}
	if (stopped) {
		const timeval limit{0, stopped_connect_limit_ms * 1000};
		(void)ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &limit);
	}
	if (!first)
		nsdb::unique_ldap(nsdb_connect("127.0.0.1", owns[0]->port(), nullptr, nullptr));
	const nsdb_target &live = config().nsdb;
	paired_timer<> timer(state);
	std::size_t next = 0;
	for (auto _ : state) {
		const int own = owns[next++ % owns.size()]->port();
		bool failed_over = false, direct = false;
		timer.round(
			[&] {
				nsdb::unique_ldap ld(nsdb_connect("127.0.0.1", own, nullptr, nullptr));
				failed_over = ld != nullptr;
			},
			[&] {
				nsdb::unique_ldap ld(nsdb_connect(live.host.c_str(), live.port, nullptr,
								  nullptr));
				direct = ld != nullptr;
			});
		check(state, failed_over, "nsdb_connect did not fail over to the replica");
		check(state, direct, "nsdb_connect of the live server failed");
	}
	timer.finish();
	(void)ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, nullptr);
	for (const auto &own : owns)
		(void)fedfs_zorb_delete("127.0.0.1", own->port());
}

void failover_refused(benchmark::State &state) { failover(state, false, true); }
void failover_stopped(benchmark::State &state) { failover(state, true, true); }
void failover_stopped_remembered(benchmark::State &state) { failover(state, true, false); }

} // namespace

void register_failover_benchmarks()
{
	configure(benchmark::RegisterBenchmark("9_failover/refused_vs_direct", failover_refused),
		  benchmark::kMicrosecond);
	// Each call waits out the connect limit: a few calls tell it.
	auto *stopped = configure(
		benchmark::RegisterBenchmark("9_failover/stopped_vs_direct", failover_stopped),
		benchmark::kMillisecond);
	if (!config().smoke)
		stopped->Iterations(10);
	configure(benchmark::RegisterBenchmark("9_failover/stopped_remembered_vs_direct",
					       failover_stopped_remembered),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
