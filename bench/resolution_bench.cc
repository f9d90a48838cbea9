// SPDX-License-Identifier: MIT
// Benchmarks 1 and 2: resolutions that miss the lookup cache, against the
// requests a program would send itself with libldap.
//
// 1. 1_kept_session_miss/T: T threads, each on a session of its own opened
//    with nsdb_connect, resolve FSNs with nsdb_lookup_ext, the FSN flushed
//    from the lookup cache before each call; the baseline is
//    ldap_search_ext_s on the same session with the same base (the NCE),
//    scope, filter and attributes.  Both are one round trip; the NCE list
//    comes from the NCE cache, as it does in steady use.  Library and
//    baseline run in alternating phases (bench/thread_phases.h); ratio is
//    the baseline's throughput over the library's; speedup the library's
//    throughput over one thread's, cpu_share as in benchmark 3; cpu_us and
//    base_cpu_us the CPU time one call takes in this process, which the
//    machine's load does not stretch.
// 2. 2_plain_lookup_flushed: nsdb_lookup with both caches flushed (the FSN
//    and the NSDB's NCE list), which reads the stored settings, connects,
//    binds, discovers the NCEs, resolves and unbinds; the baseline makes
//    the same exchanges with libldap: ldap_initialize, protocol 3, an
//    anonymous simple bind, the root entry's naming contexts, the context's
//    NCEs, the search and ldap_unbind_ext_s.  Each call is timed on its own;
//    ratio is that of the medians (bench/latency.h).
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"
#include "bench/latency.h"
#include "bench/own_sessions.h"
#include "bench/raw_ldap.h"
#include "bench/thread_phases.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

namespace {

// Each FSN of the namespace has two FSLs; its search also returns the FSN
// entry itself.
constexpr int fsls_per_fsn = 2;
constexpr int entries_per_fsn = 1 + fsls_per_fsn;

// The FSNs of the namespace from a starting point on, round and round.
class fsn_cycle {
public:
	explicit fsn_cycle(std::size_t start = 0) : next_(start) {}
	const std::string &next()
	{
		const auto &fsns = config().nsdb.fsns;
		return fsns[next_++ % fsns.size()];
	}

private:
	std::size_t next_;
};

// A thread's side of benchmark 1: its session, its host and its FSNs, on
// cache lines of its own.
struct alignas(64) miss_worker {
	std::string host;
	nsdb::unique_ldap ld;
	fsn_cycle fsns;
};

constinit double one_thread_misses_per_second = 0;

void kept_session_misses(benchmark::State &state)
{
	empty_filled_caches();
	const int threads = static_cast<int>(state.range(0));
	const nsdb_target &nsdb = config().nsdb;
	std::vector<miss_worker> workers;
	for (int t = 0; t < threads; ++t) {
		const std::string &host = nsdb.hosts[t % nsdb.hosts.size()];
		workers.push_back({host, nsdb::unique_ldap(nsdb_connect(host.c_str(), nsdb.port,
									 nullptr, nullptr)),
				   fsn_cycle(nsdb.fsns.size() * t / threads)});
		if (!check(state, workers.back().ld != nullptr, "nsdb_connect failed"))
			return;
	}
	for (auto _ : state) {
		const phase_totals totals = run_thread_phases(
			threads, 2, config().smoke ? 1 : 4, config().smoke ? 0.01 : config().phase_seconds,
			[&](int t, int kind) {
				miss_worker &w = workers[t];
				const std::string &fsn = w.fsns.next();
				if (kind == 1)
					return raw_resolution_search(w.ld.get(), nsdb.nce,
								     resolution_filter(fsn)) ==
					       entries_per_fsn;
				timeval timeout{30, 0};
				int count = 0;
				nsdb_entry **out = nullptr;
				nsdb_lookup_flush(w.host.c_str(), nsdb.port, fsn.c_str());
				const int rc = nsdb_lookup_ext(w.ld.get(), &timeout, fsn.c_str(), 0,
							       &count, &out);
				nsdb_free(count, out);
				nsdb_lookup_flush(w.host.c_str(), nsdb.port, fsn.c_str());
				return rc == 0 && count == fsls_per_fsn;
			});
		if (!check(state, totals.calls[0] > 0, "a resolution or a raw search failed"))
			break;
		const double library = totals.per_second(0), raw = totals.per_second(1);
		if (threads == 1)
			one_thread_misses_per_second = library;
		// The mean wall time of one resolution on one thread.
		state.SetIterationTime(double(threads) / library);
		state.counters["base_us"] = double(threads) / raw * 1e6;
		state.counters["ratio"] = raw / library;
		state.counters["per_second"] = library;
		state.counters["cpu_share"] = totals.cpu_share(0, threads);
		state.counters["cpu_us"] = 1e6 / totals.per_cpu_second(0);
		state.counters["base_cpu_us"] = 1e6 / totals.per_cpu_second(1);
		state.counters["base_per_second"] = raw;
		state.counters["speedup"] = one_thread_misses_per_second > 0
						    ? library / one_thread_misses_per_second
						    : 0;
	}
}

void plain_lookup_flushed(benchmark::State &state)
{
	// The library's whole call, its own connection included.
	const own_sessions own;
	empty_filled_caches();
	const nsdb_target &nsdb = config().nsdb;
	const char *host = nsdb.host.c_str();
	paired_samples pairs;
	fsn_cycle fsns;
	for (auto _ : state) {
		const std::string &fsn = fsns.next();
		const std::string filter = resolution_filter(fsn);
		nsdb_lookup_flush(host, nsdb.port, fsn.c_str());
		nce_cache_flush(host, nsdb.port);
		int count = 0, entries = -1;
		pairs.round(
			[&] {
				const auto start = std::chrono::steady_clock::now();
				nsdb_entry **out = nullptr;
				count = nsdb_lookup(host, nsdb.port, fsn.c_str(), 0, &out);
				if (count > 0)
					nsdb_free(count, out);
				state.SetIterationTime(std::chrono::duration<double>(
							       std::chrono::steady_clock::now() - start)
							       .count());
			},
			[&] {
				nsdb::unique_ldap ld = raw_connect(nsdb.host, nsdb.port);
				if (ld != nullptr && raw_nce_discovery(ld.get()) == 1)
					entries = raw_resolution_search(ld.get(), nsdb.nce, filter);
			});
		nsdb_lookup_flush(host, nsdb.port, fsn.c_str());
		check(state, count == fsls_per_fsn, "nsdb_lookup did not find the FSN's two FSLs");
		check(state, entries == entries_per_fsn, "the raw exchanges failed");
	}
	pairs.finish(state);
}

} // namespace

void register_resolution_benchmarks()
{
	auto *misses = configure(benchmark::RegisterBenchmark("1_kept_session_miss",
							      kept_session_misses),
				 benchmark::kMicrosecond)
			       ->Iterations(1);
	for (int t : config().smoke ? std::vector<int>{1, 2}
				    : std::vector<int>{1, 2, 4, 8, 16})
		misses->Arg(t);
	configure(benchmark::RegisterBenchmark(
			  "2_plain_lookup_flushed/nsdb_lookup_vs_init_bind_discover_search_unbind",
			  plain_lookup_flushed),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
