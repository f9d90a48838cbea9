// Benchmarks 1 and 2: a resolution that misses the lookup cache, against
// the search a program would send itself.
//
// 1. On a kept session: nsdb_lookup_ext, the lookup cache flushed before
//    each call, against ldap_search_ext_s on the same session with the same
//    base (the NCE), scope, filter and attributes.  Both are one round trip;
//    the NCE list comes from the NCE cache, as it does in steady use.
// 2. With a session of its own: nsdb_lookup (cache flushed), which also
//    reads the stored settings and connects, against ldap_initialize, an
//    anonymous simple bind, the search and ldap_unbind_ext_s.
//
// Both sides resolve the same FSN in a round, walking the namespace's FSNs
// in a shuffled order.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <string>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"
#include "bench/paired_timer.h"
#include "bench/raw_ldap.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

namespace {

// Each FSN of the namespace has two FSLs; its search also returns the FSN
// entry itself.
constexpr int fsls_per_fsn = 2;
constexpr int entries_per_fsn = 1 + fsls_per_fsn;

// The next FSN to resolve, shared by both sides of a round.
class fsn_cycle {
public:
	explicit fsn_cycle(const nsdb_target &nsdb) : fsns_(nsdb.fsns) {}
	const std::string &next() { return fsns_[next_++ % fsns_.size()]; }

private:
	const std::vector<std::string> &fsns_;
	std::size_t next_ = 0;
};

// Runs the rounds of a resolution benchmark: library(fsn) returns the
// number of FSLs it found, baseline(filter) the number of entries.
template <class Library, class Baseline>
void resolution_rounds(benchmark::State &state, Library &&library, Baseline &&baseline,
		       const char *library_failure, const char *baseline_failure)
{
	const nsdb_target &nsdb = config().nsdb;
	paired_timer<> timer(state);
	fsn_cycle fsns(nsdb);
	for (auto _ : state) {
		const std::string &fsn = fsns.next();
		const std::string filter = resolution_filter(fsn);
		nsdb_lookup_flush(nsdb.host.c_str(), nsdb.port, fsn.c_str());
		int count = 0, entries = -1;
		timer.round([&] { count = library(fsn); }, [&] { entries = baseline(filter); });
		nsdb_lookup_flush(nsdb.host.c_str(), nsdb.port, fsn.c_str());
		check(state, count == fsls_per_fsn, library_failure);
		check(state, entries == entries_per_fsn, baseline_failure);
	}
	timer.finish();
}

void resolution_kept_session(benchmark::State &state)
{
	empty_filled_caches();
	const nsdb_target &nsdb = config().nsdb;
	nsdb::unique_ldap ld(nsdb_connect(nsdb.host.c_str(), nsdb.port, nullptr, nullptr));
	if (!check(state, ld != nullptr, "nsdb_connect failed"))
		return;
	timeval timeout{30, 0};
	resolution_rounds(
		state,
		[&](const std::string &fsn) {
			int count = 0;
			nsdb_entry **out = nullptr;
			if (nsdb_lookup_ext(ld.get(), &timeout, fsn.c_str(), 0, &count, &out) != 0)
				count = -1;
			nsdb_free(count, out);
			return count;
		},
		[&](const std::string &filter) {
			return raw_resolution_search(ld.get(), nsdb.nce, filter);
		},
		"nsdb_lookup_ext did not find the FSN's two FSLs", "the raw search failed");
}

void resolution_own_session(benchmark::State &state)
{
	empty_filled_caches();
	const nsdb_target &nsdb = config().nsdb;
	resolution_rounds(
		state,
		[&](const std::string &fsn) {
			nsdb_entry **out = nullptr;
			const int count =
				nsdb_lookup(nsdb.host.c_str(), nsdb.port, fsn.c_str(), 0, &out);
			if (count > 0)
				nsdb_free(count, out);
			return count;
		},
		[&](const std::string &filter) {
			nsdb::unique_ldap ld = raw_connect(nsdb.host, nsdb.port);
			return ld == nullptr ? -1 : raw_resolution_search(ld.get(), nsdb.nce, filter);
		},
		"nsdb_lookup did not find the FSN's two FSLs", "the raw connect and search failed");
}

} // namespace

void register_resolution_benchmarks()
{
	configure(benchmark::RegisterBenchmark("1_kept_session_miss/nsdb_lookup_ext_vs_search",
					       resolution_kept_session),
		  benchmark::kMicrosecond);
	configure(benchmark::RegisterBenchmark("2_own_session_miss/nsdb_lookup_vs_init_bind_search_unbind",
					       resolution_own_session),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
