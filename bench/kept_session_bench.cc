// SPDX-License-Identifier: MIT
// Benchmark 10: the plain calls on the sessions the library keeps behind
// them, against raw searches on sessions a program keeps itself, on an
// NSDB of their own (many FSNs, TLS, the monitor database; see
// scripts/run-bench):
//   plain_miss   nsdb_lookup with its FSN flushed from the lookup cache
//                (its NCEs cached), plain LDAP and StartTLS, against
//                ldap_search_ext_s on a kept raw session of the same kind;
//   storm        every FSN of the NSDB resolved once, then all of them
//                expiring together (the caches' clock moved on by the
//                lookup cache's lifetime) and resolved again by 16 threads
//                through nsdb_lookup, against 16 threads searching for
//                them on 16 kept raw sessions; the wall time of each, and
//                the connections and binds the server saw during the
//                library's storm;
//   throughput   resolutions per second through nsdb_lookup misses from
//                16 threads, against raw searches on 16 kept sessions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ldap.h>

#include "bench/bench_config.h"
#include "bench/frozen_clock.h"
#include "bench/latency.h"
#include "bench/library_setup.h"
#include "bench/raw_ldap.h"
#include "bench/thread_phases.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

namespace {

constexpr int storm_threads = 16;
constexpr int fsls_per_fsn = 2;
// The lookup cache keeps a resolution this long.
constexpr long lookup_lifetime = 60;

// plain LDAP is stored for the NSDB under 127.0.0.1, TLS under localhost,
// which its certificate names: two NSDBs to the library.
const char *host_of(bool tls) { return tls ? "localhost" : "127.0.0.1"; }

bool store_settings(bool tls)
{
	const own_nsdb &n = config().storm;
	std::string nce = n.nce, ca = tls ? n.ca_file : std::string();
	char empty[] = "";
	char sectype_tls[] = "FEDFS_SEC_TLS", sectype_none[] = "FEDFS_SEC_NONE";
	nsdb_info_t info{};
	info.binddn = empty;
	info.nce = nce.data();
	info.certpath = ca.data();
	info.sectype = tls ? sectype_tls : sectype_none;
	return fedfs_zorb_update(host_of(tls), n.port, &info) == 0;
}

// What the server counts: connections accepted, binds completed.
struct server_counts {
	double connections = -1;
	double binds = -1;
};

double counter_of(LDAP *ld, const char *dn, const char *attr)
{
	const std::vector<std::string> values = values_of(ld, dn, "(objectClass=*)", attr);
	return values.empty() ? -1 : std::stod(values[0]);
}

// Read on the admin's session of the monitor, which is counted in neither.
server_counts counts_of(LDAP *monitor)
{
	return {counter_of(monitor, "cn=Total,cn=Connections,cn=Monitor", "monitorCounter"),
		counter_of(monitor, "cn=Bind,cn=Operations,cn=Monitor", "monitorOpCompleted")};
}

nsdb::unique_ldap monitor_session()
{
	const own_nsdb &n = config().storm;
	unique_secret password = password_of(n.admin_password_file);
	if (!password)
		return nullptr;
	return raw_connect("127.0.0.1", n.port, n.admin_dn.c_str(), password.get());
}

void plain_miss_vs_kept_search(benchmark::State &state, bool tls)
{
	const own_nsdb &n = config().storm;
	const char *host = host_of(tls);
	if (!check(state, !n.fsns.empty() && store_settings(tls),
		   "no NSDB for the kept-session benchmarks, or its settings cannot be stored"))
		return;
	nsdb::unique_ldap raw =
		tls ? raw_connect_tls(host, n.port, n.ca_file) : raw_connect(host, n.port);
	// The first call opens the session the others are given, and caches
	// the NCEs.
	if (!check(state, raw != nullptr && flushed_lookup(host, n.port, n.fsns[0]) == fsls_per_fsn,
		   "the first resolution or the raw session failed"))
		return;
	paired_samples pairs;
	std::size_t next = 0;
	for (auto _ : state) {
		const std::string &fsn = n.fsns[next++ % n.fsns.size()];
		const std::string filter = resolution_filter(fsn);
		int found = 0, entries = -1;
		pairs.round(
			[&] { time_iteration(state, [&] { found = flushed_lookup(host, n.port, fsn); }); },
			[&] { entries = raw_resolution_search(raw.get(), n.nce, filter); });
		if (!check(state, found == fsls_per_fsn, "nsdb_lookup did not find the two FSLs") ||
		    !check(state, entries == fsls_per_fsn + 1, "the raw search failed"))
			break;
	}
	pairs.finish(state);
}

// Runs work(thread, fsn) for every FSN of the NSDB, thread t taking every
// storm_threads-th from t; false when one failed.  The wall time to seconds.
bool every_fsn_on_threads(const std::function<bool(int, const std::string &)> &work,
			  double &seconds)
{
	const std::vector<std::string> &fsns = config().storm.fsns;
	std::atomic<bool> ok{true};
	const auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	for (int t = 0; t < storm_threads; ++t)
		threads.emplace_back([&, t] {
			for (std::size_t i = t; i < fsns.size(); i += storm_threads)
				if (!work(t, fsns[i]))
					ok = false;
		});
	for (auto &t : threads)
		t.join();
	seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	return ok;
}

// The plain settings stored and a raw session for each thread.
bool prepare_threads(benchmark::State &state, std::vector<nsdb::unique_ldap> &raw)
{
	if (!check(state, !config().storm.fsns.empty() && store_settings(false),
		   "no NSDB for the kept-session benchmarks"))
		return false;
	for (int t = 0; t < storm_threads; ++t) {
		raw.push_back(raw_connect(host_of(false), config().storm.port));
		if (!check(state, raw.back() != nullptr, "a raw session could not be opened"))
			return false;
	}
	return true;
}

void expiry_storm(benchmark::State &state)
{
	const own_nsdb &n = config().storm;
	const char *host = host_of(false);
	std::vector<nsdb::unique_ldap> raw;
	if (!prepare_threads(state, raw))
		return;
	nsdb::unique_ldap monitor = monitor_session();
	if (!check(state, monitor != nullptr, "the monitor cannot be read as the admin"))
		return;
	auto resolves = [&](int, const std::string &fsn) {
		nsdb_entry **out = nullptr;
		const int found = nsdb_lookup(host, n.port, fsn.c_str(), 0, &out);
		if (found > 0)
			nsdb_free(found, out);
		return found == fsls_per_fsn;
	};
	double library = 0, ideal = 0, connections = 0, binds = 0;
	int rounds = 0;
	for (auto _ : state) {
		// Every FSN cached, all at one second of the caches' clock.
		freeze_clock();
		double fill = 0;
		bool ok = every_fsn_on_threads(resolves, fill);
		advance_frozen_clock(lookup_lifetime);
		const server_counts before = counts_of(monitor.get());
		double seconds = 0, base = 0;
		ok = every_fsn_on_threads(resolves, seconds) && ok;
		const server_counts after = counts_of(monitor.get());
		release_clock();
		ok = every_fsn_on_threads(
			     [&](int t, const std::string &fsn) {
				     return raw_resolution_search(raw[t].get(), n.nce,
								  resolution_filter(fsn)) ==
					    fsls_per_fsn + 1;
			     },
			     base) &&
		     ok;
		for (const std::string &fsn : n.fsns)
			nsdb_lookup_flush(host, n.port, fsn.c_str());
		if (!check(state, ok, "a resolution or a raw search of the storm failed"))
			break;
		state.SetIterationTime(seconds);
		library += seconds;
		ideal += base;
		connections += after.connections - before.connections;
		binds += after.binds - before.binds;
		++rounds;
	}
	if (rounds == 0)
		return;
	state.counters["fsns"] = double(n.fsns.size());
	state.counters["wall_s"] = library / rounds;
	state.counters["base_wall_s"] = ideal / rounds;
	state.counters["ratio"] = ideal > 0 ? library / ideal : 0;
	state.counters["connections"] = connections / rounds;
	state.counters["binds"] = binds / rounds;
	state.counters["connections_per_thread"] = connections / rounds / storm_threads;
}

void plain_throughput(benchmark::State &state)
{
	const own_nsdb &n = config().storm;
	const char *host = host_of(false);
	std::vector<nsdb::unique_ldap> raw;
	if (!prepare_threads(state, raw))
		return;
	std::vector<std::size_t> next(storm_threads);
	for (auto _ : state) {
		const phase_totals totals = run_thread_phases(
			storm_threads, 2, config().smoke ? 1 : 3, config().phase_seconds,
			[&](int t, int kind) {
				const std::string &fsn =
					n.fsns[(next[t]++ * storm_threads + t) % n.fsns.size()];
				if (kind == 0)
					return flushed_lookup(host, n.port, fsn) == fsls_per_fsn;
				return raw_resolution_search(raw[t].get(), n.nce,
							     resolution_filter(fsn)) == fsls_per_fsn + 1;
			});
		if (!check(state, totals.calls[0] > 0 && totals.calls[1] > 0,
			   "a resolution or a raw search failed"))
			break;
		const double library = totals.per_second(0), base = totals.per_second(1);
		state.SetIterationTime(double(storm_threads) / library);
		state.counters["per_second"] = library;
		state.counters["base_per_second"] = base;
		state.counters["throughput_ratio"] = base > 0 ? library / base : 0;
		state.counters["cpu_share"] = totals.cpu_share(0, storm_threads);
		state.counters["base_cpu_share"] = totals.cpu_share(1, storm_threads);
	}
}

} // namespace

void register_kept_session_benchmarks()
{
	for (const bool tls : {false, true})
		configure(benchmark::RegisterBenchmark(tls ? "10_plain_miss/tls_vs_kept_search"
							   : "10_plain_miss/plain_vs_kept_search",
						       [tls](benchmark::State &s) {
							       plain_miss_vs_kept_search(s, tls);
						       }),
			  benchmark::kMicrosecond);
	configure(benchmark::RegisterBenchmark("10_expiry_storm/16_threads", expiry_storm),
		  benchmark::kMillisecond)
		->Iterations(config().smoke ? 1 : 2);
	configure(benchmark::RegisterBenchmark("10_plain_throughput/16_threads", plain_throughput),
		  benchmark::kMicrosecond)
		->Iterations(1);
}

} // namespace fedfs::bench
