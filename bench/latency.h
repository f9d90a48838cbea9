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

// What reading the clock twice costs, in ns: the floor of every sample.
double timer_floor_ns();

} // namespace fedfs::bench
