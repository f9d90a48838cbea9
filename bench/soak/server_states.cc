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
	const instant now = soak_clock::now();
	// Until it is confirmed, a server may still answer: surely down never.
	servers_[which].changes.push_back({now, up, up ? now : instant::max()});
}

void server_states::surely_down(int which)
{
	std::lock_guard hold(lock_);
	auto &changes = servers_[which].changes;
	if (!changes.empty() && !changes.back().up && changes.back().sure == instant::max())
		changes.back().sure = soak_clock::now();
}

bool server_states::up_throughout(const server &s, instant from, instant to) const
{
	// The state at from: the last change at or before it.
	auto first_after = std::upper_bound(
		s.changes.begin(), s.changes.end(), from,
		[](instant t, const server::change &c) { return t < c.at; });
	bool up = first_after == s.changes.begin() ? s.up_at_start : std::prev(first_after)->up;
	if (!up)
		return false;
	for (auto c = first_after; c != s.changes.end() && c->at <= to; ++c)
		if (!c->up)
			return false;
	return true;
}

bool server_states::left_up(const server &s, instant from, instant to) const
{
	// A change from up to down whose span, from the mark to surely down,
	// meets [from, to].
	for (auto c = s.changes.rbegin(); c != s.changes.rend(); ++c) {
		if (c->up || c->at > to)
			continue;
		if (c->sure >= from)
			return true;
		if (c->sure < from - std::chrono::seconds(60))
			break;
	}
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
		for (const server::change &c : s.changes) {
			if (c.at < since || c.at > to)
				continue;
			char change[80];
			if (c.up)
				std::snprintf(change, sizeof change, " up %+.3f s", seconds_between(from, c.at));
			else
				std::snprintf(change, sizeof change, " down %+.3f s (surely %+.3f s)",
					      seconds_between(from, c.at),
					      c.sure == instant::max() ? 0.0 : seconds_between(from, c.sure));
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
			[](const server::change &c, instant t) { return c.at < t; });
		if (keep == s.changes.begin())
			continue;
		s.up_at_start = std::prev(keep)->up;
		s.changes.erase(s.changes.begin(), keep);
	}
}

} // namespace fedfs::soak
