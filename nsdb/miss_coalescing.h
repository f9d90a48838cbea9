// SPDX-License-Identifier: MIT
// Misses of one cache key coalesce: while one caller asks the server for a
// key, the others that miss the same key wait for it and then ask the cache
// again, so that an expiry under load sends one request per key rather than
// one per thread.  A flight that stored nothing (a failure, or no records)
// is not shared: its waiters then ask the server themselves, and each gets
// the result it would have had alone.
//
// A constinit global with nothing to construct or destroy: only the flights
// in progress are allocated.  It takes part in fork() (platform/
// fork_safety.h): the child of a fork starts with no flight, so that none
// of its callers waits for a leader that is not in it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <sys/time.h>
#include <utility>

#include "nsdb/result_cache.h"
#include "nsdb/session_limits.h"
#include "nsdb/uuid_key.h"
#include "platform/fork_safety.h"
#include "platform/invariant.h"

namespace fedfs::nsdb {

using wait_deadline = std::optional<std::chrono::steady_clock::time_point>;

// The moment a caller's time limit runs out: none for a NULL record or a
// negative one (no limit).
inline wait_deadline deadline_after(const struct timeval *limit)
{
	if (limit == nullptr || limit->tv_sec < 0 || limit->tv_usec < 0)
		return std::nullopt;
	return std::chrono::steady_clock::now() + std::chrono::seconds(limit->tv_sec) +
	       std::chrono::microseconds(limit->tv_usec);
}

// The wait of a plain entry point, which opens a session of its own, for
// another caller's flight: as long as its own session could take, the
// connect limit and the operation limit of each of its exchanges; none
// when a limit is off.  Another caller's session may have longer limits,
// or none.
inline wait_deadline plain_call_deadline(int exchanges)
{
	const new_session_limits limits = limits_of_new_session();
	if (limits.connect_ms < 0 || limits.operation_ms < 0)
		return std::nullopt;
	return std::chrono::steady_clock::now() +
	       std::chrono::milliseconds(limits.connect_ms + exchanges * limits.operation_ms);
}

class miss_coalescer {
	// One key's request in progress.  The leader holds a reference until
	// it lands, each waiter one until it is done waiting; the last one
	// releases it.
	struct flight {
		std::mutex lock;
		std::condition_variable landed;
		bool done = false;
		std::atomic<int> refs{1};
		// The leader's key, whose text the leader keeps until it lands.
		cache_key key;
		std::size_t hash = 0;
		flight *next = nullptr;

		void release() noexcept
		{
			const int before = refs.fetch_sub(1, std::memory_order_acq_rel);
			FEDFS_INVARIANT(before >= 1);
			if (before == 1)
				delete this;
		}
	};

	// The flights in progress, split by key like the caches.  Nothing is
	// allocated but the flights themselves, which go when they land.
	struct alignas(64) shard {
		std::mutex lock;
		flight *flights = nullptr;
		// The flights of a fork's parent, left to no one in its child.
		flight *inherited = nullptr;
	};

	// How many flights have landed, each counted under its shard's lock: a
	// caller that saw the same count before its miss and at its join knows
	// that no flight of its key stored anything in between.  One count for
	// all keys, on a line of its own: a hit reads it without hashing its
	// key, and only landings write it.
	struct alignas(64) landing_count {
		std::atomic<std::uint64_t> n{0};
	};

public:
	constexpr miss_coalescer()
		: forks_{{before_fork, after_fork_in_parent, after_fork_in_child, this}}
	{
	}
	miss_coalescer(const miss_coalescer &) = delete;
	miss_coalescer &operator=(const miss_coalescer &) = delete;

	// A caller's part in the flight of its key: the leader asks the server
	// and ends the flight when the ticket goes (after it stored what it
	// found); a follower waits.
	class ticket {
	public:
		ticket() = default;
		ticket(const ticket &) = delete;
		ticket &operator=(const ticket &) = delete;
		~ticket()
		{
			if (leads_ != nullptr)
				land();
			if (follows_ != nullptr)
				follows_->release();
		}

		bool leads() const noexcept { return follows_ == nullptr; }

		// For a leader: whether the cache may have had the key stored
		// between the caller's miss and its join.
		bool may_have_missed_a_landing() const noexcept { return looks_again_; }

		// For a follower: waits until the leader is done (true) or the
		// deadline passed (false).
		bool wait(const wait_deadline &deadline)
		{
			std::unique_lock guard(follows_->lock);
			auto done = [this] { return follows_->done; };
			if (!deadline) {
				follows_->landed.wait(guard, done);
				return true;
			}
			return follows_->landed.wait_until(guard, *deadline, done);
		}

	private:
		friend class miss_coalescer;

		void land() noexcept
		{
			bool waited = false;
			{
				std::lock_guard guard(shard_->lock);
				flight **link = &shard_->flights;
				// Not found only in the child of a fork made while
				// this thread led, which started without the flight.
				while (*link != nullptr && *link != leads_)
					link = &(*link)->next;
				if (*link != nullptr)
					*link = leads_->next;
				FEDFS_INVARIANT(!leads_->done &&
						leads_->refs.load(std::memory_order_relaxed) >= 1);
				waited = leads_->refs.load(std::memory_order_relaxed) > 1;
				landings_->fetch_add(1, std::memory_order_release);
			}
			{
				std::lock_guard guard(leads_->lock);
				leads_->done = true;
			}
			// Everyone who joined did so under the shard's lock, before
			// the flight left the list: a flight nobody joined wakes
			// nobody.
			if (waited)
				leads_->landed.notify_all();
			leads_->release();
		}

		shard *shard_ = nullptr;
		std::atomic<std::uint64_t> *landings_ = nullptr;
		flight *leads_ = nullptr;   // a registered leader's flight
		flight *follows_ = nullptr; // the flight a follower waits for
		bool looks_again_ = true;
	};

	// How many flights had landed when the caller looked: taken before the
	// caller asks the cache.
	struct place {
		std::uint64_t landed;
	};

	place locate() noexcept
	{
		platform::take_part_in_forks(forks_.part);
		return {landings_.n.load(std::memory_order_acquire)};
	}

	// Joins the flight of key, or starts it; where is what locate() gave
	// before the caller's miss.  The key's text must stay valid until the
	// ticket goes.  When memory runs out the caller leads a flight of its
	// own that nobody else joins.
	void join(const cache_key &key, const place &where, ticket &t) noexcept
	{
		platform::take_part_in_forks(forks_.part);
		const std::size_t hash = hash_of(key);
		shard &s = shards_[hash % shards_.size()];
		std::lock_guard guard(s.lock);
		for (flight *f = s.flights; f != nullptr; f = f->next) {
			if (f->hash == hash && f->key.port == key.port &&
			    f->key.host == key.host && same_uuid(f->key.fsnuuid, key.fsnuuid)) {
				// A flight in the list has its leader's reference and
				// has not landed.
				const int before = f->refs.fetch_add(1, std::memory_order_relaxed);
				FEDFS_INVARIANT(before >= 1 && !f->done);
				t.follows_ = f;
				return;
			}
		}
		auto *f = new (std::nothrow) flight;
		if (f == nullptr)
			return;
		f->key = key;
		f->hash = hash;
		f->next = s.flights;
		s.flights = f;
		t.leads_ = f;
		t.shard_ = &s;
		t.landings_ = &landings_.n;
		t.looks_again_ = landings_.n.load(std::memory_order_relaxed) != where.landed;
	}

private:
	// Before a fork every shard's lock is taken, so that no thread joins or
	// lands meanwhile; the child then forgets the flights, whose leaders
	// are not in it, and its callers ask the server themselves.
	static void before_fork(void *self)
	{
		for (shard &s : static_cast<miss_coalescer *>(self)->shards_)
			s.lock.lock();
	}
	static void after_fork_in_parent(void *self)
	{
		for (shard &s : static_cast<miss_coalescer *>(self)->shards_)
			s.lock.unlock();
	}
	static void after_fork_in_child(void *self)
	{
		for (shard &s : static_cast<miss_coalescer *>(self)->shards_) {
			// Kept reachable, never touched: their waiters and leaders
			// are in the parent.
			if (s.flights != nullptr) {
				flight *last = s.flights;
				while (last->next != nullptr)
					last = last->next;
				last->next = s.inherited;
				s.inherited = s.flights;
				s.flights = nullptr;
			}
			s.lock.unlock();
		}
	}

	static std::size_t hash_of(const cache_key &key) noexcept
	{
		// The key of the caches: the FSN UUID in either case.
		std::size_t h = uuid_hash(key.fsnuuid);
		h ^= std::hash<std::string_view>{}(key.host) + 0x9e3779b97f4a7c15ULL + (h << 6) +
		     (h >> 2);
		return h ^ static_cast<std::size_t>(static_cast<unsigned>(key.port)) * 0xbf58476d1ce4e5b9ULL;
	}

	// A miss holds its shard's lock for a few list steps beside a request
	// that takes a thousand times as long, so few shards serve many
	// threads; and a fork holds every lock of the library at once, of
	// which ThreadSanitizer follows at most 64 in one thread.
	std::array<shard, 8> shards_{};
	landing_count landings_{};
	// Read by every call, written once: on a line of its own.
	struct alignas(64) fork_part {
		platform::fork_participant part;
	} forks_;
};

// The cache first, then the flight of the key.  Returns a hit's count (find
// stored its copy), 0 when the caller is to ask the server itself (leading
// the flight when t leads), or -1 when the wait for another caller's flight
// ran past the deadline, which deadline() gives when the caller is to wait
// (a wait_deadline).
template <class Deadline, class Find>
int find_or_join(miss_coalescer &misses, const cache_key &key, Deadline &&deadline,
		 miss_coalescer::ticket &t, Find &&find)
{
	const miss_coalescer::place where = misses.locate();
	if (int n = find(); n > 0)
		return n;
	misses.join(key, where, t);
	if (!t.leads()) {
		if (!t.wait(deadline()))
			return -1;
		return find();
	}
	// A leader asks again only when a flight may have landed between its
	// miss and its join.
	return t.may_have_missed_a_landing() ? find() : 0;
}

} // namespace fedfs::nsdb
