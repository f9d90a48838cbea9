// SPDX-License-Identifier: MIT
#include "bench/soak/server_states.h"

#include <algorithm>
#include <cstdio>

namespace fedfs::soak {

server_states::server_states(std::vector<std::string> names)
{
	for (std::string &n : names)
		servers_.push_back({std::move(n), true, {}});
}

void server_states::set_up(int which, bool up)
{
	std::lock_guard hold(lock_);
	servers_[which].changes.emplace_back(soak_clock::now(), up);
}

bool server_states::up_throughout(const server &s, instant from, instant to) const
{
	// The state at from: the last change at or before it.
	auto first_after = std::upper_bound(
		s.changes.begin(), s.changes.end(), from,
		[](instant t, const std::pair<instant, bool> &c) { return t < c.first; });
	bool up = first_after == s.changes.begin() ? s.up_at_start : std::prev(first_after)->second;
	if (!up)
		return false;
	for (auto c = first_after; c != s.changes.end() && c->first <= to; ++c)
		if (!c->second)
			return false;
	return true;
}

bool server_states::left_up(const server &s, instant from, instant to) const
{
	auto c = std::lower_bound(
		s.changes.begin(), s.changes.end(), from,
		[](const std::pair<instant, bool> &c, instant t) { return c.first < t; });
	for (; c != s.changes.end() && c->first <= to; ++c)
		if (!c->second)
			return true;
	return false;
}

bool server_states::should_have_answered(instant from, instant to) const
{
	std::lock_guard hold(lock_);
	bool one_up = false;
	for (const server &s : servers_) {
		if (left_up(s, from, to))
			return false;
		one_up = one_up || up_throughout(s, from, to);
	}
	return one_up;
}

bool server_states::left_up_between(int which, instant from, instant to) const
{
	std::lock_guard hold(lock_);
	return left_up(servers_[which], from, to);
}

std::string server_states::describe(instant from, instant to) const
{
	std::lock_guard hold(lock_);
	std::string text;
	for (const server &s : servers_) {
		if (!text.empty())
			text += "; ";
		text += s.name;
		const instant since = from - std::chrono::seconds(10);
		bool any = false;
		for (const auto &[at, up] : s.changes) {
			if (at < since || at > to)
				continue;
			char change[48];
			std::snprintf(change, sizeof change, " %s %+.2f s", up ? "up" : "down",
				      seconds_between(from, at));
			text += change;
			any = true;
		}
		if (!any)
			text += up_throughout(s, from, to) ? " up" : " down";
	}
	return text;
}

void server_states::forget_before(instant before)
{
	std::lock_guard hold(lock_);
	for (server &s : servers_) {
		auto keep = std::lower_bound(
			s.changes.begin(), s.changes.end(), before,
			[](const std::pair<instant, bool> &c, instant t) { return c.first < t; });
		if (keep == s.changes.begin())
			continue;
		s.up_at_start = std::prev(keep)->second;
		s.changes.erase(s.changes.begin(), keep);
	}
}

} // namespace fedfs::soak
