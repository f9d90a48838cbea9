// SPDX-License-Identifier: MIT
// What the calls of the run gave, counted per origin and kind: each
// worker keeps a tally of its own (one uncontended lock), and the report
// adds them up.  The notable events (a wrong answer, a failure while a
// server was up) are also kept as text, the first few of each run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/soak/soak_time.h"

namespace fedfs::soak {

enum class origin { pair, kerberos, child, count };
enum class call_kind { resolve, resolve_session, list_fsns, list_nces, add_fsl, remove_fsl, count };

const char *origin_name(origin o);
const char *call_kind_name(call_kind k);

enum class outcome {
	right,           // the answer was held in its window (or the update was made)
	wrong,           // an answer the directory never held in its window
	failed_excused,  // failed while no server could answer, or one went down
	failed_while_up, // failed although a server was up throughout
};

struct call_counts {
	std::uint64_t calls = 0, right = 0, wrong = 0, failed_excused = 0, failed_while_up = 0;
	// Right answers that were not the newest set: served from the cache
	// or a replica after an update, within the window.
	std::uint64_t stale = 0;
	double max_lag_s = 0;
	double longest_s = 0;
	double longest_at_s = 0; // when it began, from the start of the run
	double total_s = 0;

	void add(const call_counts &other);
};

class call_tally {
public:
	void record(origin o, call_kind k, outcome result, instant from, instant to,
		    double lag_s = -1);
	std::array<std::array<call_counts, std::size_t(call_kind::count)>,
		   std::size_t(origin::count)>
	counts() const;

private:
	mutable std::mutex lock_;
	std::array<std::array<call_counts, std::size_t(call_kind::count)>, std::size_t(origin::count)>
		counts_{};
};

// Every tally of the run, and the notable events.
class tally_board {
public:
	explicit tally_board(instant start) : start_(start) {}
	call_tally &new_tally();
	std::array<std::array<call_counts, std::size_t(call_kind::count)>,
		   std::size_t(origin::count)>
	totals() const;
	call_counts total() const;

	// Keeps the first events of each kind as text (with the time since
	// the start of the run in front).
	void note(const std::string &what, instant at, const std::string &text);
	std::vector<std::string> notes() const;
	instant start() const { return start_; }

private:
	instant start_;
	mutable std::mutex lock_;
	std::vector<std::unique_ptr<call_tally>> tallies_;
	std::vector<std::string> notes_;
	std::vector<std::pair<std::string, int>> noted_;
};

} // namespace fedfs::soak
