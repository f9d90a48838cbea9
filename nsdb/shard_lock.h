// SPDX-License-Identifier: MIT
// The lock of one shard of a result cache: a reader-writer lock whose
// readers write only cache lines of their own.
//
// A reader counts itself in one of the lock's reader slots, each on a cache
// line of its own; a thread always uses the same slot, so with no more
// threads than slots no two of them write one line.  A writer takes the
// mutex, raises the writer flag and waits until every slot is empty.  A
// reader that finds the flag raised after counting itself leaves again and
// gets no hold: it takes the writer's way, and waits on the mutex rather
// than spinning.  Both sides count or raise before they look at the other
// (sequentially consistent), so either the reader sees the flag or the
// writer sees the reader.  Where invariants are checked (platform/
// invariant.h) each slot also counts the readers that got a hold, and a
// writer checks that none is inside while it holds the lock.
//
// Constant-initialised, nothing to destroy: fit for a constinit global.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <utility>

#include "platform/invariant.h"

namespace fedfs::nsdb {

class shard_lock {
public:
	// Enough for the threads of a busy resolving daemon on one machine's
	// cores; more threads share slots, which costs speed, not safety.
	static constexpr unsigned reader_slots = 16;

	constexpr shard_lock() = default;
	shard_lock(const shard_lock &) = delete;
	shard_lock &operator=(const shard_lock &) = delete;

private:
	struct alignas(64) reader_slot {
		std::atomic<unsigned> holds{0};
#if FEDFS_INVARIANTS_CHECKED
		std::atomic<unsigned> inside{0}; // readers with a hold
#endif
	};

public:
	// A read hold, or none (false) when a writer was at work.
	class read_hold {
	public:
		read_hold() = default;
		read_hold(read_hold &&other) noexcept
			: slot_(std::exchange(other.slot_, nullptr))
		{
		}
		read_hold &operator=(read_hold &&) = delete;
		~read_hold()
		{
			if (slot_ == nullptr)
				return;
#if FEDFS_INVARIANTS_CHECKED
			FEDFS_INVARIANT(slot_->inside.fetch_sub(1, std::memory_order_relaxed) > 0);
#endif
			slot_->holds.fetch_sub(1, std::memory_order_release);
		}
		explicit operator bool() const noexcept { return slot_ != nullptr; }

	private:
		friend class shard_lock;
		explicit read_hold(reader_slot *slot) noexcept : slot_(slot)
		{
#if FEDFS_INVARIANTS_CHECKED
			slot_->inside.fetch_add(1, std::memory_order_relaxed);
#endif
		}
		reader_slot *slot_ = nullptr;
	};

	// Readers in this shard's slots are waited for; new readers go away.
	class write_hold {
	public:
		explicit write_hold(shard_lock &lock) : lock_(&lock) { lock.lock_writer(); }
		write_hold(const write_hold &) = delete;
		write_hold &operator=(const write_hold &) = delete;
		~write_hold()
		{
			if (lock_ != nullptr)
				lock_->unlock_writer();
		}

		// Ends the write hold and leaves a read hold of this thread in its
		// place, with no writer in between.
		read_hold downgrade() noexcept
		{
			reader_slot &slot = lock_->readers_[reader_index()];
			// The next writer takes the mutex after it is released here,
			// and so sees this count.
			slot.holds.fetch_add(1, std::memory_order_relaxed);
			std::exchange(lock_, nullptr)->unlock_writer();
			return read_hold(&slot);
		}

	private:
		shard_lock *lock_;
	};

	read_hold try_read() noexcept
	{
		reader_slot &slot = readers_[reader_index()];
		slot.holds.fetch_add(1, std::memory_order_seq_cst);
		if (!writing_.load(std::memory_order_seq_cst))
			return read_hold(&slot);
		slot.holds.fetch_sub(1, std::memory_order_release);
		return {};
	}

	// For a fork: the lock held as by a writer from before the fork until
	// after it, in the parent and in the child, where the forking thread
	// is the only one and no reader is left.
	void hold_for_fork() { lock_writer(); }
	void release_after_fork() noexcept { unlock_writer(); }

	// Where invariants are checked: no reader holds the lock.  True under
	// a write hold.
	bool no_reader_inside() const noexcept
	{
#if FEDFS_INVARIANTS_CHECKED
		for (const reader_slot &r : readers_)
			if (r.inside.load(std::memory_order_relaxed) != 0)
				return false;
#endif
		return true;
	}

private:
	// The slot of the calling thread, the same for its whole life: threads
	// take slots in turn as they first read.  A plain thread_local with no
	// constructor or destructor.
	static unsigned reader_index() noexcept
	{
		constinit static thread_local unsigned index_plus_one = 0;
		constinit static std::atomic<unsigned> next{0};
		if (index_plus_one == 0)
			index_plus_one =
				next.fetch_add(1, std::memory_order_relaxed) % reader_slots + 1;
		return index_plus_one - 1;
	}

	void lock_writer()
	{
		mutex_.lock();
		writing_.store(true, std::memory_order_seq_cst);
		for (reader_slot &r : readers_) {
			// A reader holds its slot for a table probe and a copy: spin a
			// little, then let the reader's core run it.
			for (int spins = 0; r.holds.load(std::memory_order_seq_cst) != 0; ++spins) {
				if (spins < 100)
					pause();
				else
					sched_yield();
			}
		}
		FEDFS_INVARIANT(no_reader_inside());
	}

	void unlock_writer() noexcept
	{
		FEDFS_INVARIANT(writing_.load(std::memory_order_relaxed) && no_reader_inside());
		writing_.store(false, std::memory_order_release);
		mutex_.unlock();
	}

	static void pause() noexcept
	{
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
	}

	std::mutex mutex_;
	std::atomic<bool> writing_{false};
	std::array<reader_slot, reader_slots> readers_{};
};

} // namespace fedfs::nsdb
