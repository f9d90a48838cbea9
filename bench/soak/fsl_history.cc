// SPDX-License-Identifier: MIT
#include "bench/soak/fsl_history.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace fedfs::soak {
namespace {

// FNV-1a over the UUIDs, each ended by a newline.
std::uint64_t digest_of(const uuid_set &set)
{
	std::uint64_t h = 14695981039346656037ULL;
	for (const std::string &u : set) {
		for (unsigned char c : u)
			h = (h ^ c) * 1099511628211ULL;
		h = (h ^ '\n') * 1099511628211ULL;
	}
	return h;
}

} // namespace

uuid_set make_uuid_set(std::vector<std::string> uuids)
{
	for (std::string &u : uuids)
		for (char &c : u)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	std::sort(uuids.begin(), uuids.end());
	return uuids;
}

const fsl_history::fsn_record &fsl_history::record(const std::string &fsn) const
{
	auto it = records_.find(fsn);
	if (it == records_.end())
		throw std::logic_error("soak: no history of FSN " + fsn);
	return *it->second;
}

fsl_history::fsn_record &fsl_history::record(const std::string &fsn)
{
	return const_cast<fsn_record &>(std::as_const(*this).record(fsn));
}

void fsl_history::add_fsn(const std::string &fsn, uuid_set fsls)
{
	auto r = std::make_unique<fsn_record>();
	fsls = make_uuid_set(std::move(fsls));
	r->ring[0] = {digest_of(fsls), soak_clock::now(), instant::max()};
	r->count = 1;
	r->newest = std::move(fsls);
	records_.emplace(fsn, std::move(r));
	order_.push_back(fsn);
}

bool fsl_history::update_begins(const std::string &fsn, uuid_set fsls,
				soak_clock::duration keep)
{
	fsn_record &r = record(fsn);
	const instant now = soak_clock::now();
	std::lock_guard hold(r.lock);
	if (r.count == ring_size) {
		if (r.at(0).until == instant::max() || r.at(0).until > now - keep)
			return false;
		r.oldest = (r.oldest + 1) % ring_size;
		--r.count;
	}
	r.at(r.count++) = {digest_of(fsls), now, instant::max()};
	r.newest = std::move(fsls);
	return true;
}

void fsl_history::reached_every_server(const std::string &fsn)
{
	fsn_record &r = record(fsn);
	const instant now = soak_clock::now();
	std::lock_guard hold(r.lock);
	for (std::size_t i = 0; i + 1 < r.count; ++i)
		if (r.at(i).until == instant::max())
			r.at(i).until = now;
}

uuid_set fsl_history::newest(const std::string &fsn) const
{
	const fsn_record &r = record(fsn);
	std::lock_guard hold(r.lock);
	return r.newest;
}

bool fsl_history::settled(const std::string &fsn) const
{
	const fsn_record &r = record(fsn);
	std::lock_guard hold(r.lock);
	return r.count < 2 || r.at(r.count - 2).until != instant::max();
}

judgement fsl_history::judge(const std::string &fsn, const uuid_set &answer, instant from,
			     instant to, soak_clock::duration lifetime) const
{
	const fsn_record &r = record(fsn);
	const std::uint64_t digest = digest_of(answer);
	const instant window_start = from - lifetime;
	std::lock_guard hold(r.lock);
	judgement best;
	for (std::size_t i = r.count; i-- > 0;) {
		const held_set &s = r.at(i);
		if (s.digest != digest || s.from > to)
			continue;
		if (s.until >= from)
			return {true, true, 0};
		if (s.until >= window_start) {
			const double lag = seconds_between(s.until, from);
			if (!best.held || lag < best.lag_s)
				best = {true, false, lag};
		}
	}
	return best;
}

} // namespace fedfs::soak
