// Benchmark 3: calls answered from the result caches: nsdb_lookup from the
// lookup cache holding 10, 1,000 and 100,000 FSNs, list_nces from the NCE
// cache holding 1, 10 and 1,000 NSDBs.  Neither opens a session.
//
// The keys looked up are drawn at random from all the cached ones, so a hit
// walks on average half of the list.  The baseline is the deep copy of the
// same records that every hit hands out (copy_nsdblist, copy_ncelist, and
// their release): a hit can cost no less, so the ratio's limit is 1.0 and
// what lies above it is the search for the key.  The fitted complexity line tells how the cost grows with
// the number of cached keys.
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <random>
#include <vector>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"
#include "bench/paired_timer.h"
#include "fedfs.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"

namespace fedfs::bench {

namespace {

// Hits per block: enough that reading the clock costs little beside ten
// cached keys, few enough for a round of 100,000.
constexpr int hit_batch = 32;

// A fixed random walk over n keys, the same for both sides of a round.
class random_keys {
public:
	explicit random_keys(int n)
	{
		std::mt19937 rng(static_cast<unsigned>(n));
		std::uniform_int_distribution<int> pick(0, n - 1);
		order_.resize(4096);
		for (int &i : order_)
			i = pick(rng);
	}
	int next() { return order_[next_++ % order_.size()]; }

private:
	std::vector<int> order_;
	std::size_t next_ = 0;
};

// Runs the rounds of a cache-hit benchmark over the keys of a fill: hit()
// answers from the cache and returns the count it handed out, copy() is
// the deep copy of records a hit makes, release() frees both.
template <class Record, class Hit>
void cache_hit_rounds(benchmark::State &state, const cache_fill &fill, int count,
		      Record *const *records, Hit &&hit,
		      Record **(*copy)(int, Record *const *) noexcept,
		      void (*release)(int, Record **))
{
	const int n = static_cast<int>(state.range(0));
	random_keys keys(n);
	paired_timer<> timer(state, hit_batch);
	int misses = 0, failed_copies = 0;
	for (auto _ : state) {
		timer.round(
			[&] {
				Record **out = nullptr;
				if (hit(fill.keys[keys.next()], &out) == count)
					release(count, out);
				else
					++misses;
			},
			[&] {
				Record **copied = copy(count, records);
				if (copied == nullptr)
					++failed_copies;
				release(count, copied);
			});
		check(state, misses == 0, "a cached key was missed");
		check(state, failed_copies == 0, "the deep copy failed");
	}
	state.SetComplexityN(n);
	timer.finish();
}

void lookup_cache_hit(benchmark::State &state)
{
	const nsdb_target &nsdb = config().nsdb;
	const cache_fill &fill =
		fill_lookup_cache(nsdb.host, nsdb.port, static_cast<int>(state.range(0)));
	cache_hit_rounds(
		state, fill, 2, samples().fsls,
		[&](const std::string &fsn, nsdb_entry ***out) {
			return nsdb_lookup(fill.host.c_str(), fill.port, fsn.c_str(), 0, out);
		},
		nsdb::copy_nsdblist, nsdb_free);
}

void nce_cache_hit(benchmark::State &state)
{
	const cache_fill &fill =
		fill_nce_cache(config().nsdb.port, static_cast<int>(state.range(0)));
	cache_hit_rounds(
		state, fill, 1, samples().nces,
		[&](const std::string &host, nce_entry ***out) {
			return list_nces(host.c_str(), fill.port, out);
		},
		nsdb::copy_ncelist, free_nces);
}

void register_family(const char *name, void (*fn)(benchmark::State &),
		     std::initializer_list<int> sizes)
{
	auto *b = configure(benchmark::RegisterBenchmark(name, fn), benchmark::kNanosecond,
			    hit_batch);
	for (int n : sizes)
		b->Arg(n);
	b->Complexity(benchmark::oN);
}

} // namespace

void register_cache_hit_benchmarks()
{
	const bool smoke = config().smoke;
	register_family("3_cache_hit/nsdb_lookup_vs_copy", lookup_cache_hit,
			smoke ? std::initializer_list<int>{10, 100}
			      : std::initializer_list<int>{10, 1000, 100000});
	// A client knows few NSDBs: one, and a few more to show the growth.
	register_family("3_cache_hit/list_nces_vs_copy", nce_cache_hit,
			smoke ? std::initializer_list<int>{1, 10}
			      : std::initializer_list<int>{1, 10, 1000});
}

} // namespace fedfs::bench
