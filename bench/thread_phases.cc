// SPDX-License-Identifier: MIT
#include "bench/thread_phases.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace fedfs::bench {

namespace {

// The shared phase word: generation << 8 | what.  A generation is never
// reused, so a thread acknowledges each pause exactly once.
constexpr unsigned pause = 0xfe, stop = 0xff;

unsigned word(unsigned generation, unsigned what) { return generation << 8 | what; }

double thread_cpu_seconds()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

phase_totals run_thread_phases(int threads, int kinds, int phases, double phase_seconds,
			       const std::function<bool(int, int)> &call)
{
	using clock = std::chrono::steady_clock;
	std::atomic<unsigned> phase{word(0, pause)};
	std::atomic<int> idle{0};
	std::atomic<bool> failed{false};
	std::vector<std::vector<long>> calls(threads, std::vector<long>(kinds, 0));
	std::vector<std::vector<double>> cpu(threads, std::vector<double>(kinds, 0));

	auto worker = [&](int t) {
		unsigned acknowledged = ~0u, running = ~0u, kind = 0;
		double cpu_start = 0;
		// Counted here and added up at each pause: counters of several
		// threads side by side in memory would share cache lines, and
		// every call would pay for moving them between cores.
		long made = 0;
		for (;;) {
			const unsigned w = phase.load(std::memory_order_acquire);
			const unsigned what = w & 0xff, generation = w >> 8;
			if (what == stop)
				return;
			if (what == pause) {
				if (acknowledged != generation) {
					acknowledged = generation;
					if (running != ~0u) {
						cpu[t][kind] += thread_cpu_seconds() - cpu_start;
						calls[t][kind] += made;
					}
					running = ~0u;
					idle.fetch_add(1, std::memory_order_acq_rel);
				}
				std::this_thread::yield();
				continue;
			}
			if (running != generation) {
				running = generation;
				kind = what;
				made = 0;
				cpu_start = thread_cpu_seconds();
			}
			if (!call(t, static_cast<int>(what)))
				failed = true;
			++made;
		}
	};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; ++t)
		pool.emplace_back(worker, t);

	phase_totals totals{std::vector<long>(kinds, 0), std::vector<double>(kinds, 0),
			    std::vector<double>(kinds, 0)};
	unsigned generation = 0;
	auto wait_idle = [&] {
		while (idle.load(std::memory_order_acquire) < threads)
			std::this_thread::yield();
	};
	wait_idle();
	for (int p = 0; p < phases * kinds && !failed; ++p) {
		// 0 1 1 0 0 1 1 0 ... for two kinds; in turn for more.
		const int kind = kinds == 2 ? ((p + 1) / 2) % 2 : p % kinds;
		idle = 0;
		const auto start = clock::now();
		phase.store(word(++generation, static_cast<unsigned>(kind)),
			    std::memory_order_release);
		std::this_thread::sleep_for(std::chrono::duration<double>(phase_seconds));
		phase.store(word(++generation, pause), std::memory_order_release);
		wait_idle();
		totals.seconds[kind] +=
			std::chrono::duration<double>(clock::now() - start).count();
	}
	phase.store(word(++generation, stop), std::memory_order_release);
	for (auto &t : pool)
		t.join();
	for (int t = 0; t < threads; ++t)
		for (int k = 0; k < kinds; ++k) {
			totals.calls[k] += calls[t][k];
			totals.cpu_seconds[k] += cpu[t][k];
		}
	if (failed)
		totals.calls.assign(kinds, -1);
	return totals;
}

} // namespace fedfs::bench
