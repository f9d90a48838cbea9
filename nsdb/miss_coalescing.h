// Misses of one cache key coalesce: while one caller asks the server for a
// key, the others that miss the same key wait for it and then ask the cache
// again, so that an expiry under load sends one request per key rather than
// one per thread.  A flight that stored nothing (a failure, or no records)
// is not shared: its waiters then ask the server themselves, and each gets
// the result it would have had alone.
//
// A constinit global: the table of flights is allocated on first use and
// never released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/time.h>
#include <unordered_map>
#include <utility>

#include "nsdb/result_cache.h"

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

class miss_coalescer {
	struct flight {
		std::mutex lock;
		std::condition_variable landed;
		bool done = false;
	};

public:
	constexpr miss_coalescer() = default;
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
		~ticket() { land(); }

		bool leads() const noexcept { return follows_ == nullptr; }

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
			if (owner_ == nullptr)
				return;
			{
				std::lock_guard guard(owner_->lock_);
				owner_->flights_->erase(name_);
			}
			{
				std::lock_guard guard(leads_->lock);
				leads_->done = true;
			}
			leads_->landed.notify_all();
			owner_ = nullptr;
		}

		miss_coalescer *owner_ = nullptr; // set for a registered leader
		std::string name_;
		std::shared_ptr<flight> leads_;
		std::shared_ptr<flight> follows_;
	};

	// Joins the flight of key, or starts it.  When memory runs out the
	// caller leads a flight of its own that nobody else joins.
	void join(const cache_key &key, ticket &t) noexcept
	{
		try {
			std::string name(key.host);
			name += '\0';
			name += std::to_string(key.port);
			name += '\0';
			name.append(key.fsnuuid);
			std::lock_guard guard(lock_);
			if (flights_ == nullptr)
				flights_ = new std::unordered_map<std::string, std::shared_ptr<flight>>;
			auto [at, fresh] = flights_->try_emplace(name);
			if (!fresh) {
				t.follows_ = at->second;
				return;
			}
			try {
				at->second = std::make_shared<flight>();
			} catch (const std::bad_alloc &) {
				flights_->erase(at);
				throw;
			}
			t.leads_ = at->second;
			t.name_ = std::move(name);
			t.owner_ = this;
		} catch (const std::bad_alloc &) {
		}
	}

private:
	std::mutex lock_;
	std::unordered_map<std::string, std::shared_ptr<flight>> *flights_ = nullptr;
};

// The cache first, then the flight of the key.  Returns a hit's count (find
// stored its copy), 0 when the caller is to ask the server itself (leading
// the flight when t leads), or -1 when the wait for another caller's flight
// ran past the deadline.
template <class Find>
int find_or_join(miss_coalescer &misses, const cache_key &key,
		 const wait_deadline &deadline, miss_coalescer::ticket &t, Find &&find)
{
	if (int n = find(); n > 0)
		return n;
	misses.join(key, t);
	if (!t.leads() && !t.wait(deadline))
		return -1;
	// A leader asks again too: a flight may have landed between its miss
	// and its join.
	return find();
}

} // namespace fedfs::nsdb
