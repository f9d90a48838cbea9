// SPDX-License-Identifier: MIT
#include "bench/soak/call_tally.h"

#include <algorithm>
#include <cstdio>

namespace fedfs::soak {
namespace {

// Events of one kind kept as text; the rest are only counted.
constexpr int notes_of_a_kind = 8;

} // namespace

const char *origin_name(origin o)
{
	switch (o) {
	case origin::pair: return "replicated NSDB";
	case origin::kerberos: return "Kerberos NSDB";
	case origin::child: return "forked children";
	default: return "?";
	}
}

const char *call_kind_name(call_kind k)
{
	switch (k) {
	case call_kind::resolve: return "nsdb_lookup";
	case call_kind::resolve_session: return "nsdb_lookup_ext";
	case call_kind::list_fsns: return "list_fsns";
	case call_kind::list_nces: return "list_nces";
	case call_kind::add_fsl: return "nsdb_add";
	case call_kind::remove_fsl: return "nsdb_remove";
	default: return "?";
	}
}

void call_counts::add(const call_counts &o)
{
	calls += o.calls;
	right += o.right;
	wrong += o.wrong;
	failed_excused += o.failed_excused;
	failed_while_up += o.failed_while_up;
	stale += o.stale;
	max_lag_s = std::max(max_lag_s, o.max_lag_s);
	if (o.longest_s > longest_s) {
		longest_s = o.longest_s;
		longest_at_s = o.longest_at_s;
	}
	total_s += o.total_s;
}

void call_tally::record(origin o, call_kind k, outcome result, instant from, instant to,
			double lag_s)
{
	const double took = seconds_between(from, to);
	std::lock_guard hold(lock_);
	call_counts &c = counts_[std::size_t(o)][std::size_t(k)];
	++c.calls;
	switch (result) {
	case outcome::right: ++c.right; break;
	case outcome::wrong: ++c.wrong; break;
	case outcome::failed_excused: ++c.failed_excused; break;
	case outcome::failed_while_up: ++c.failed_while_up; break;
	}
	if (lag_s >= 0) {
		++c.stale;
		c.max_lag_s = std::max(c.max_lag_s, lag_s);
	}
	c.total_s += took;
	if (took > c.longest_s) {
		c.longest_s = took;
		c.longest_at_s = to_ns(from) / 1e9; // made relative by the board
	}
}

std::array<std::array<call_counts, std::size_t(call_kind::count)>, std::size_t(origin::count)>
call_tally::counts() const
{
	std::lock_guard hold(lock_);
	return counts_;
}

call_tally &tally_board::new_tally()
{
	std::lock_guard hold(lock_);
	tallies_.push_back(std::make_unique<call_tally>());
	return *tallies_.back();
}

std::array<std::array<call_counts, std::size_t(call_kind::count)>, std::size_t(origin::count)>
tally_board::totals() const
{
	std::array<std::array<call_counts, std::size_t(call_kind::count)>, std::size_t(origin::count)>
		sum{};
	std::lock_guard hold(lock_);
	for (const auto &t : tallies_) {
		const auto c = t->counts();
		for (std::size_t o = 0; o < sum.size(); ++o)
			for (std::size_t k = 0; k < sum[o].size(); ++k)
				sum[o][k].add(c[o][k]);
	}
	const double start_s = to_ns(start_) / 1e9;
	for (auto &row : sum)
		for (call_counts &c : row)
			if (c.calls > 0)
				c.longest_at_s -= start_s;
	return sum;
}

call_counts tally_board::total() const
{
	call_counts all;
	for (const auto &row : totals())
		for (const call_counts &c : row)
			all.add(c);
	return all;
}

void tally_board::note(const std::string &what, instant at, const std::string &text)
{
	std::lock_guard hold(lock_);
	auto seen = std::find_if(noted_.begin(), noted_.end(),
				 [&](const auto &n) { return n.first == what; });
	if (seen == noted_.end()) {
		noted_.emplace_back(what, 0);
		seen = std::prev(noted_.end());
	}
	if (++seen->second > notes_of_a_kind)
		return;
	char when[32];
	std::snprintf(when, sizeof when, "%8.3f s ", seconds_between(start_, at));
	notes_.push_back(when + what + ": " + text);
}

std::vector<std::string> tally_board::notes() const
{
	std::lock_guard hold(lock_);
	std::vector<std::string> out = notes_;
	for (const auto &[what, n] : noted_)
		if (n > notes_of_a_kind)
			out.push_back("(" + std::to_string(n - notes_of_a_kind) + " more: " + what + ")");
	return out;
}

} // namespace fedfs::soak
