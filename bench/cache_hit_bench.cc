// SPDX-License-Identifier: MIT
// Benchmark 3: the lookup cache at scale, through the shipped library.
//
// 3_cache_scale/N: the cache is emptied, then filled with N keys by real
// resolutions (bench/cache_fill.h), then nsdb_lookup is called on keys
// drawn at random from the N, each call timed on its own.  A hit opens no
// session.  Beside each hit the baseline is timed: the deep copy of the
// same two records into malloc'ed ones and their release, which every hit
// hands out, so a hit cannot cost less.  And beside those the floor of the
// working set (bench/memory_chase.h): two dependent random reads in a table
// and blocks of the cache's own size, in the same key order.  Counters:
//
//   hit_p50_ns, hit_p90_ns, hit_p99_ns  the hits' wall times
//   copy_p50_ns      the baseline's median; ratio  hit_p50 / copy_p50
//   chase_p50_ns     the floor's median
//   timer_ns         what reading the clock twice costs (in every sample)
//   fill_us_per_key  the fill's wall time per key (fill_threads threads)
//   heap_per_key     the malloc'ed bytes the fill added (mallinfo2: in use
//                    plus mmapped), per key
//   own_per_key      the key's and its records' own bytes (cache_fill.h)
//   memory_ratio     heap_per_key / own_per_key
//   rss_per_key      the resident memory the fill added, per key
//
// The benchmark's Time is the hits' median.
//
// 3_hit_threads/T: T threads call nsdb_lookup on random keys of a fill of
// 100,000 (in the smoke run 100) for two phases of a quarter second each
// (--phase-seconds).  hits_per_second counts all threads; speedup is that
// over one thread's; per_cpu_second counts hits per second of CPU time the
// threads were given, and cpu_share is that time over T × the wall time:
// on a busy machine T threads get less than T cores.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"
#include "bench/latency.h"
#include "bench/memory_chase.h"
#include "bench/thread_phases.h"
#include "fedfs.h"

namespace fedfs::bench {

namespace {

// A fixed random walk over n keys.  Each thread has its own, on cache lines
// of its own: walks side by side in memory would move their positions
// between cores at every call.
class alignas(64) random_keys {
public:
	random_keys(long n, unsigned seed)
	{
		std::mt19937_64 rng(seed);
		std::uniform_int_distribution<long> pick(0, n - 1);
		order_.resize(1 << 16);
		for (long &i : order_)
			i = pick(rng);
	}
	long next() { return order_[next_++ & (order_.size() - 1)]; }

private:
	std::vector<long> order_;
	std::size_t next_ = 0;
};

double heap_bytes()
{
	const struct mallinfo2 m = mallinfo2();
	return static_cast<double>(m.uordblks + m.hblkhd);
}

double resident_bytes()
{
	std::ifstream statm("/proc/self/statm");
	long size = 0, resident = 0;
	statm >> size >> resident;
	return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The baseline: the malloc'ed deep copy a caller receives, and its release.
nsdb_entry **copy_records(int count, nsdb_entry *const *records)
{
	auto **copy = static_cast<nsdb_entry **>(std::calloc(count, sizeof(nsdb_entry *)));
	for (int i = 0; i < count; ++i) {
		copy[i] = static_cast<nsdb_entry *>(std::calloc(1, sizeof(nsdb_entry)));
		auto dup = [](const char *s) { return s != nullptr ? strdup(s) : nullptr; };
		copy[i]->host = dup(records[i]->host);
		copy[i]->path = dup(records[i]->path);
		copy[i]->fsluuid = dup(records[i]->fsluuid);
		copy[i]->share = dup(records[i]->share);
		copy[i]->annotations = dup(records[i]->annotations);
	}
	return copy;
}

int plain_lookup(long i)
{
	const key_ref key = key_at(i);
	nsdb_entry **out = nullptr;
	const int count =
		nsdb_lookup(key.host.c_str(), config().nsdb.port, key.fsn.c_str(), 0, &out);
	if (count > 0)
		nsdb_free(count, out);
	return count;
}

void cache_scale(benchmark::State &state)
{
	const long n = state.range(0);
	const long samples = config().smoke ? 200 : 300000;
	for (auto _ : state) {
		empty_filled_caches();
		open_fill_sessions();
		const double heap_before = heap_bytes(), rss_before = resident_bytes();
		const fill_figures &fill = fill_lookup_cache(n);
		const double heap_added = heap_bytes() - heap_before;
		const double rss_added = resident_bytes() - rss_before;
		if (!check(state, fill.failed == 0 && fill.keys == n, "the fill did not resolve every key"))
			break;

		// The records a hit hands out, for the baseline.
		const key_ref first = key_at(0);
		nsdb_entry **records = nullptr;
		const int count = nsdb_lookup(first.host.c_str(), config().nsdb.port,
					      first.fsn.c_str(), 0, &records);
		if (!check(state, count == 2, "a cached key was missed"))
			break;

		const memory_chase chase_floor(n, fill.own_bytes / static_cast<std::size_t>(n),
					 fill.threads);
		random_keys keys(n, static_cast<unsigned>(n));
		latency_sample hits, copies, chases;
		hits.reserve(samples);
		copies.reserve(samples);
		chases.reserve(samples);
		long misses = 0;
		std::uint64_t chased = 0;
		for (long s = 0; s < samples; ++s) {
			const long i = keys.next();
			hits.time([&] { misses += plain_lookup(i) != 2; });
			copies.time([&] { nsdb_free(count, copy_records(count, records)); });
			chases.time([&] { chased += chase_floor.chase(i); });
		}
		nsdb_free(count, records);
		check(state, misses == 0, "a cached key was missed");
		benchmark::DoNotOptimize(chased);

		const double p50 = hits.quantile(0.5);
		state.SetIterationTime(p50 * 1e-9);
		state.counters["hit_p50_ns"] = p50;
		state.counters["hit_p90_ns"] = hits.quantile(0.9);
		state.counters["hit_p99_ns"] = hits.quantile(0.99);
		state.counters["copy_p50_ns"] = copies.quantile(0.5);
		state.counters["ratio"] = p50 / copies.quantile(0.5);
		state.counters["chase_p50_ns"] = chases.quantile(0.5);
		state.counters["timer_ns"] = timer_floor_ns();
		state.counters["fill_us_per_key"] = fill.seconds * 1e6 / double(n);
		state.counters["fill_threads"] = fill.threads;
		state.counters["heap_per_key"] = heap_added / double(n);
		state.counters["own_per_key"] = double(fill.own_bytes) / double(n);
		state.counters["memory_ratio"] = heap_added / double(fill.own_bytes);
		state.counters["rss_per_key"] = rss_added / double(n);
	}
}

constinit double one_thread_hits_per_second = 0;

void hit_threads(benchmark::State &state)
{
	const int threads = static_cast<int>(state.range(0));
	const long n = config().smoke ? 100 : 100000;
	const fill_figures &fill = fill_lookup_cache(n);
	if (!check(state, fill.failed == 0, "the fill did not resolve every key"))
		return;
	for (auto _ : state) {
		std::vector<random_keys> keys;
		for (int t = 0; t < threads; ++t)
			keys.emplace_back(fill.keys, 1000u + unsigned(t));
		const phase_totals totals = run_thread_phases(
			threads, 1, 2, config().smoke ? 0.01 : config().phase_seconds,
			[&](int t, int) { return plain_lookup(keys[t].next()) == 2; });
		if (!check(state, totals.calls[0] > 0, "a cached key was missed"))
			break;
		const double rate = totals.per_second(0);
		if (threads == 1)
			one_thread_hits_per_second = rate;
		// The mean wall time of one hit on one thread.
		state.SetIterationTime(double(threads) / rate);
		state.counters["hits_per_second"] = rate;
		state.counters["per_cpu_second"] = totals.per_cpu_second(0);
		state.counters["cpu_share"] = totals.cpu_share(0, threads);
		state.counters["speedup"] =
			one_thread_hits_per_second > 0 ? rate / one_thread_hits_per_second : 0;
	}
}

} // namespace

void register_cache_hit_benchmarks()
{
	const bool smoke = config().smoke;
	auto *scale = configure(benchmark::RegisterBenchmark("3_cache_scale", cache_scale),
				benchmark::kNanosecond)
			      ->Iterations(1);
	for (long n : smoke ? std::vector<long>{10, 100}
			    : std::vector<long>{10, 1000, 10000, 100000, 1000000})
		if (n <= max_keys())
			scale->Arg(n);
	auto *threads = configure(benchmark::RegisterBenchmark("3_hit_threads", hit_threads),
				  benchmark::kNanosecond)
				->Iterations(1);
	for (int t : smoke ? std::vector<int>{1, 2}
			   : std::vector<int>{1, 2, 4, 8, 16})
		threads->Arg(t);
}

} // namespace fedfs::bench
