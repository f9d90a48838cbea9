// SPDX-License-Identifier: MIT
// Benchmark 11: a resolution that misses the lookup cache on an NSDB with K
// NCEs (K naming contexts, each root entry its own NCE), its FSN below the
// last of them (the NCE list cached, the session
// kept), against the K subtree searches sent at once on a raw session and
// their answers taken afterwards: what a miss costs when the FSN is not in
// the first NCE.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <ldap.h>

#include "bench/bench_config.h"
#include "bench/latency.h"
#include "bench/library_setup.h"
#include "bench/raw_ldap.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

namespace {

constexpr int fsls_per_fsn = 2;

// The NCEs the server publishes, in its order: each naming context's.
std::vector<std::string> nce_dns(LDAP *ld)
{
	std::vector<std::string> dns;
	for (const std::string &context : values_of(ld, "", "objectClass=*", "namingContexts"))
		for (std::string &nce : values_of(ld, context, "objectClass=fedfsNsdbContainerInfo",
						   "fedfsNceDN"))
			dns.push_back(std::move(nce));
	return dns;
}

void nce_miss(benchmark::State &state, const own_nsdb &n, std::size_t nces)
{
	const char *host = "127.0.0.1";
	if (!check(state, n.port != 0 && !n.fsns.empty(), "no NSDB with its NCEs for benchmark 11"))
		return;
	// The stored NCE is never needed: the server publishes its own.
	if (!check(state, store_nsdb_settings(host, n.port, "ou=fedfs,o=fedfs") == 0,
		   "the settings cannot be stored"))
		return;
	nsdb::unique_ldap raw = raw_connect(host, n.port);
	const std::vector<std::string> bases = raw ? nce_dns(raw.get()) : std::vector<std::string>();
	const std::string &fsn = n.fsns[0];
	const std::string filter = resolution_filter(fsn);
	if (!check(state, bases.size() == nces, "the NSDB does not publish its NCEs") ||
	    !check(state, flushed_lookup(host, n.port, fsn) == fsls_per_fsn,
		   "the first resolution did not find the FSN below the last NCE"))
		return;
	paired_samples pairs;
	for (auto _ : state) {
		int found = 0, entries = -1;
		pairs.round(
			[&] { time_iteration(state, [&] { found = flushed_lookup(host, n.port, fsn); }); },
			[&] { entries = raw_searches_at_once(raw.get(), bases, filter); });
		if (!check(state, found == fsls_per_fsn, "nsdb_lookup did not find the two FSLs") ||
		    !check(state, entries == fsls_per_fsn + 1, "the raw searches failed"))
			break;
	}
	pairs.finish(state);
}

} // namespace

void register_nce_miss_benchmarks()
{
	configure(benchmark::RegisterBenchmark(
			  "11_nce_miss/10_nces_vs_all_at_once",
			  [](benchmark::State &s) { nce_miss(s, config().nces10, 10); }),
		  benchmark::kMicrosecond);
	configure(benchmark::RegisterBenchmark(
			  "11_nce_miss/100_nces_vs_all_at_once",
			  [](benchmark::State &s) { nce_miss(s, config().nces100, 100); }),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
