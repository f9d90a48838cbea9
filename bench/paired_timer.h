// SPDX-License-Identifier: MIT
// Times a library call and its baselines side by side, in the same
// iterations, so that whatever slows the machine down slows both.
//
// Each benchmark iteration is one round: `batch` library calls timed as one
// block, then `batch` calls of each baseline timed the same way; every other
// round runs the baselines first, so that neither side always finds the
// caches warmed by the other.  The benchmark's time (manual time) is the
// library's time per call; the baselines and the ratios become counters:
//
//   base_ns         the first baseline's time per call
//   ratio           library time / first baseline time
//   <name>_ns       each further baseline's time per call
//   ratio_<name>    library time / that baseline's time
//
// CPU time, which Google Benchmark measures itself, covers the whole round.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace fedfs::bench {

template <std::size_t Baselines = 1>
class paired_timer {
public:
	using clock = std::chrono::steady_clock;

	// batch: calls per block, so that the clock is read rarely enough for
	// calls of a few nanoseconds.  names: those of the further baselines.
	explicit paired_timer(benchmark::State &state, int batch = 1,
			      std::array<const char *, Baselines - 1> names = {})
		: state_(state), batch_(batch), names_(names)
	{
	}

	// One round.  Every callable is called batch times.
	template <class Library, class... Baseline>
	void round(Library &&library, Baseline &&...baseline)
	{
		static_assert(sizeof...(Baseline) == Baselines);
		const bool library_first = (rounds_++ % 2) == 0;
		double library_ns = 0;
		if (library_first)
			library_ns = time_block(library);
		std::size_t i = 0;
		((base_ns_[i++] += time_block(baseline)), ...);
		if (!library_first)
			library_ns = time_block(library);
		library_ns_ += library_ns;
		state_.SetIterationTime(library_ns / batch_ * 1e-9);
	}

	// Sets the counters; call once after the benchmark loop.
	void finish()
	{
		const double calls = static_cast<double>(rounds_) * batch_;
		if (calls == 0)
			return;
		for (std::size_t i = 0; i < Baselines; ++i) {
			const std::string suffix =
				i == 0 ? std::string() : std::string("_") + names_[i - 1];
			const std::string time_name =
				i == 0 ? "base_ns" : std::string(names_[i - 1]) + "_ns";
			state_.counters[time_name] = base_ns_[i] / calls;
			state_.counters["ratio" + suffix] =
				base_ns_[i] > 0 ? library_ns_ / base_ns_[i] : 0.0;
		}
	}

	// Sets items and bytes per second from what the library's calls
	// processed in all, in the per-call accounting of the manual time.
	void processed(std::int64_t calls, std::int64_t bytes)
	{
		state_.SetItemsProcessed(calls / batch_);
		state_.SetBytesProcessed(bytes / batch_);
	}

private:
	template <class Call>
	double time_block(Call &call)
	{
		const auto start = clock::now();
		for (int i = 0; i < batch_; ++i)
			call();
		const auto stop = clock::now();
		return std::chrono::duration<double, std::nano>(stop - start).count();
	}

	benchmark::State &state_;
	int batch_;
	std::array<const char *, Baselines - 1> names_;
	std::uint64_t rounds_ = 0;
	double library_ns_ = 0;
	std::array<double, Baselines> base_ns_{};
};

} // namespace fedfs::bench
