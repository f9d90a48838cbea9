// SPDX-License-Identifier: MIT
// Per-call wall times of a benchmark, kept so that their median and tail
// can be reported beside the mean (Google Benchmark reports means only).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace fedfs::bench {

class latency_sample {
public:
	using clock = std::chrono::steady_clock;

	void reserve(std::size_t n) { ns_.reserve(n); }

	// Times one call of f and keeps its wall time; returns it in ns.
	template <class Call>
	double time(Call &&f)
	{
		const auto start = clock::now();
		f();
		const auto stop = clock::now();
		const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
		ns_.push_back(ns);
		return ns;
	}

	std::size_t size() const { return ns_.size(); }

	// The q-quantile (0.5 is the median) in ns; 0 when empty.
	double quantile(double q)
	{
		if (ns_.empty())
			return 0;
		auto at = ns_.begin() + static_cast<std::ptrdiff_t>(q * double(ns_.size() - 1));
		std::nth_element(ns_.begin(), at, ns_.end());
		return *at;
	}

	double mean() const
	{
		double sum = 0;
		for (double ns : ns_)
			sum += ns;
		return ns_.empty() ? 0 : sum / double(ns_.size());
	}

private:
	std::vector<double> ns_;
};

// Runs f and gives its wall time to state as the iteration's own (the
// library's side of a paired round, under manual time).
template <class State, class Call>
void time_iteration(State &state, Call &&f)
{
	const auto start = std::chrono::steady_clock::now();
	f();
	state.SetIterationTime(
		std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// What reading the clock twice costs, in ns: the floor of every sample.
double timer_floor_ns();

// A library call and its baseline timed call by call in the rounds of a
// benchmark, the baseline first every other round.  On a busy machine a
// few calls wait long for a core; the medians of the two sides, and their
// ratio, stand where the means do not.
class paired_samples {
public:
	template <class Library, class Baseline>
	void round(Library &&library, Baseline &&baseline)
	{
		if (rounds_++ % 2 == 0) {
			library_.time(library);
			baseline_.time(baseline);
		} else {
			baseline_.time(baseline);
			library_.time(library);
		}
	}

	// The library's median per round is the benchmark's Time; counters:
	// p50_us, base_p50_us, ratio (of the medians), mean_ratio.
	template <class State>
	void finish(State &state)
	{
		const double p50 = library_.quantile(0.5), base = baseline_.quantile(0.5);
		state.counters["p50_us"] = p50 / 1e3;
		state.counters["base_p50_us"] = base / 1e3;
		state.counters["ratio"] = base > 0 ? p50 / base : 0;
		state.counters["mean_ratio"] =
			baseline_.mean() > 0 ? library_.mean() / baseline_.mean() : 0;
	}

private:
	latency_sample library_, baseline_;
	unsigned long rounds_ = 0;
};

} // namespace fedfs::bench
