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
// writer sees the reader.
//
// Constant-initialised, nothing to destroy: fit for a constinit global.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <utility>

namespace fedfs::nsdb {

class shard_lock {
public:
	// Enough for the threads of a busy resolving daemon on one machine's
	// cores; more threads share slots, which costs speed, not safety.
	static constexpr unsigned reader_slots = 16;

	constexpr shard_lock() = default;
	shard_lock(const shard_lock &) = delete;
	shard_lock &operator=(const shard_lock &) = delete;

	// A read hold, or none (false) when a writer was at work.
	class read_hold {
	public:
		read_hold() = default;
		read_hold(read_hold &&other) noexcept
			: holds_(std::exchange(other.holds_, nullptr))
		{
		}
		read_hold &operator=(read_hold &&) = delete;
		~read_hold()
		{
			if (holds_ != nullptr)
				holds_->fetch_sub(1, std::memory_order_release);
		}
		explicit operator bool() const noexcept { return holds_ != nullptr; }

	private:
		friend class shard_lock;
		explicit read_hold(std::atomic<unsigned> *holds) noexcept : holds_(holds) {}
		std::atomic<unsigned> *holds_ = nullptr;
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
			std::atomic<unsigned> &holds = lock_->readers_[reader_index()].holds;
			// The next writer takes the mutex after it is released here,
			// and so sees this count.
			holds.fetch_add(1, std::memory_order_relaxed);
			std::exchange(lock_, nullptr)->unlock_writer();
			return read_hold(&holds);
		}

	private:
		shard_lock *lock_;
	};

	read_hold try_read() noexcept
	{
		std::atomic<unsigned> &holds = readers_[reader_index()].holds;
		holds.fetch_add(1, std::memory_order_seq_cst);
		if (!writing_.load(std::memory_order_seq_cst))
			return read_hold(&holds);
		holds.fetch_sub(1, std::memory_order_release);
		return {};
	}

private:
	struct alignas(64) reader_slot {
		std::atomic<unsigned> holds{0};
	};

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
	}

	void unlock_writer() noexcept
	{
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
