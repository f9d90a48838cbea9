// SPDX-License-Identifier: MIT
// What the directory held: for each FSN, the sets of FSL UUIDs it has had,
// each with the span of time in which some server of the NSDB may have
// held it.  A set begins when the update that makes it begins (a reader
// may see it from then on; a failed update may have been applied too) and
// ends once the next set has reached every server of the NSDB (read back
// from each of them), since until then a replica may still answer with it.
// An answer is right when it equals a set that was held at some moment
// from the cache lifetime before the call began to its end.
//
// The sets are kept as digests in a ring of fixed size per FSN, allocated
// at the start, so that the record of an hour's updates does not grow the
// heap whose flatness the run judges; an update waits while the ring is
// full of sets that a call may still be judged by.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/soak/soak_time.h"

namespace fedfs::soak {

// UUIDs in lower case, sorted; a repeat stays, so that it is seen.
using uuid_set = std::vector<std::string>;
uuid_set make_uuid_set(std::vector<std::string> uuids);

struct judgement {
	bool held = false;   // the answer equals a set held in the window
	bool latest = true;  // it is the newest set, or one still held
	double lag_s = 0;    // else how long before the call it had ended
};

class fsl_history {
public:
	// The FSNs of the run, each with the set it holds now; before any
	// other call.
	void add_fsn(const std::string &fsn, uuid_set fsls);

	// An update of fsn to fsls begins now.  False (nothing recorded)
	// while the ring is full of sets a call may still be judged by: those
	// that ended less than keep before now.
	bool update_begins(const std::string &fsn, uuid_set fsls, soak_clock::duration keep);
	// Every server now holds the newest set of fsn: the others end now.
	void reached_every_server(const std::string &fsn);

	uuid_set newest(const std::string &fsn) const;
	// True when no set but the newest may still be held somewhere.
	bool settled(const std::string &fsn) const;

	judgement judge(const std::string &fsn, const uuid_set &answer, instant from,
			instant to, soak_clock::duration lifetime) const;

	// FSN UUIDs, lower case, in the order added.
	const std::vector<std::string> &fsns() const { return order_; }

private:
	static constexpr std::size_t ring_size = 256;
	struct held_set {
		std::uint64_t digest = 0;
		instant from{};
		instant until = instant::max(); // max while it may still be held
	};
	struct fsn_record {
		mutable std::mutex lock;
		std::array<held_set, ring_size> ring;
		std::size_t oldest = 0, count = 0;
		uuid_set newest;
		held_set &at(std::size_t i) { return ring[(oldest + i) % ring_size]; }
		const held_set &at(std::size_t i) const { return ring[(oldest + i) % ring_size]; }
	};
	const fsn_record &record(const std::string &fsn) const;
	fsn_record &record(const std::string &fsn);

	std::unordered_map<std::string, std::unique_ptr<fsn_record>> records_;
	std::vector<std::string> order_;
};

} // namespace fedfs::soak
