// SPDX-License-Identifier: MIT
// A process-wide cache of record arrays, keyed by NSDB host and port (and
// FSN UUID), whose entries stay fresh for a fixed number of seconds of a
// monotonic clock (platform/clock.h), whatever the wall clock does.  Both
// result caches are instances of it.
//
// Keys are hashed into shards, each with an open-addressing table of its
// entries and the list of those entries in the order they were stored.  An
// entry is one immutable block holding its key and its records' strings.
//
// Each shard has a reader-writer lock made so that a fresh hit writes no
// cache line that another thread writes: a reader counts itself in one of
// the shard's reader slots, each on a cache line of its own, a thread
// always in the same one; a writer (store, flush, expiry, removal of a
// stale entry) takes the shard's mutex, raises its writer flag, and waits
// until every reader slot is empty.  A reader that finds the flag raised
// takes the writer's way instead.  A hit copies its entry into the caller's
// malloc'ed records under its read hold, which keeps the entry alive and
// blocks no other reader; entries need no reference counts.
//
// An entry is stamped under its shard's write hold, so a shard's store
// order is the order of its time stamps, oldest first.  Stale entries go in
// store order: each store of a shard, and each find that
// sees a stale oldest entry, expires a few of the oldest, and a stale entry
// sought is removed and missed; such a find takes the writer's way.  Each
// entry is expired once, so the work is O(1) amortised, and nothing runs in
// the background.
//
// An instance is meant to be a constinit global: it has no constructor to
// run and nothing to destroy; its tables are allocated on first use and
// never released.  It takes part in fork() (platform/fork_safety.h): the
// child of a fork starts with the cache empty, whatever other threads were
// doing in it.  Where invariants are checked (platform/invariant.h) every
// write checks what the comments here state.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "nsdb/record_arrays.h"
#include "nsdb/shard_lock.h"
#include "nsdb/uuid_key.h"
#include "platform/alloc_fault.h"
#include "platform/clock.h"
#include "platform/fork_safety.h"
#include "platform/invariant.h"

namespace fedfs::nsdb {

// The key of an entry: the host compared byte for byte (case counts), the
// FSN UUID without regard to letter case (nsdb/uuid_key.h; an entry keeps
// it lower-cased).  The NCE cache leaves fsnuuid empty.
struct cache_key {
	std::string_view host;
	int port = 0;
	std::string_view fsnuuid;
};

template <class Record, int LifetimeSeconds>
class result_cache {
public:
	// What a test sees of one entry.
	struct node_summary {
		std::string host;
		int port;
		std::string fsnuuid;
		int count;
		std::time_t timestamp;
	};

	constexpr result_cache()
		: forks_{{before_fork, after_fork_in_parent, after_fork_in_child, this}}
	{
	}
	result_cache(const result_cache &) = delete;
	result_cache &operator=(const result_cache &) = delete;

	// Stores a deep copy of count records under key, replacing the entry of
	// the key; count <= 0 stores nothing, and so does a store that runs out
	// of memory.
	void store(const cache_key &key, int count, Record *const *records) noexcept
	{
		if (count <= 0)
			return;
		platform::take_part_in_forks(forks_.part);
		const std::size_t hash = hash_of(key);
		entry *fresh = make_entry(key, hash, count, records);
		if (fresh == nullptr)
			return;
		fresh->sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);

		doomed_list doomed;
		shard &s = shard_of(hash);
		{
			shard_lock::write_hold guard(s.lock);
			// Stamped under the hold: no entry stored later in this
			// shard is older.
			fresh->timestamp = platform::monotonic_seconds();
			expire_oldest(s, fresh->timestamp, doomed);
			if (std::size_t i = s.find(key, hash); i != npos) {
				doomed.add(s.slots[i].e);
				s.unlink(s.slots[i].e);
				s.slots[i].e = fresh;
			} else if (!s.insert(fresh)) {
				doomed.add(fresh);
				FEDFS_INVARIANT(s.agrees_cheaply());
				return;
			}
			s.link_newest(fresh);
			FEDFS_INVARIANT(s.holds_in_store_order(fresh));
			FEDFS_INVARIANT(s.agrees_cheaply());
		}
	}

	// On a fresh hit, stores a deep copy through out and returns its count;
	// otherwise returns 0 and leaves out alone.  A copy that cannot be made
	// is a miss and leaves the entry in place.
	int find(const cache_key &key, Record ***out) noexcept
	{
		return with_fresh(key, [out](entry *e) noexcept {
			Record **copy = copy_out(e);
			if (copy == nullptr)
				return 0;
			*out = copy;
			return e->count;
		});
	}

	// As find(), without a copy: on a fresh hit, calls fn(member, text) for
	// each field of each record in order that is not NULL, text without
	// its terminator, and returns the count of records; otherwise returns
	// 0.  fn runs under a read hold of the entry's shard, which blocks no
	// other reader: it must not call into this cache.  An exception it
	// throws goes to the caller.
	template <class Fn>
	int read(const cache_key &key, Fn &&fn)
	{
		return with_fresh(key, [&fn](entry *e) {
			const std::uint32_t *length = e->lengths();
			const char *text = e->text() + e->host_len + e->uuid_len + 2;
			for (int i = 0; i < e->count; ++i) {
				for (auto member : fields) {
					std::uint32_t len = *length++;
					if (len == null_field)
						continue;
					fn(member, std::string_view(text, len));
					text += len + 1;
				}
			}
			return e->count;
		});
	}

	// Forgets the entry of key, fresh or stale.  Nothing is allocated, so a
	// flush cannot fail and leave a changed entry answering.
	void flush(const cache_key &key) noexcept
	{
		platform::take_part_in_forks(forks_.part);
		const std::size_t hash = hash_of(key);
		doomed_list doomed;
		shard &s = shard_of(hash);
		shard_lock::write_hold guard(s.lock);
		if (std::size_t i = s.find(key, hash); i != npos)
			doomed.add(s.remove(i));
		FEDFS_INVARIANT(s.agrees_cheaply());
	}

	// The entries in the order they were stored, for tests.
	std::vector<node_summary> summary()
	{
		platform::take_part_in_forks(forks_.part);
		std::vector<std::pair<std::uint64_t, node_summary>> seen;
		for (shard &s : shards_) {
			shard_lock::write_hold guard(s.lock);
			FEDFS_INVARIANT(s.agrees());
			for (entry *e = s.oldest; e != nullptr; e = e->newer)
				seen.push_back({e->sequence,
						{std::string(e->host()), e->port,
						 std::string(e->fsnuuid()), e->count,
						 e->timestamp}});
		}
		std::sort(seen.begin(), seen.end(),
			  [](const auto &a, const auto &b) { return a.first < b.first; });
		std::vector<node_summary> out;
		for (auto &s : seen)
			out.push_back(std::move(s.second));
		return out;
	}

private:
	static constexpr auto fields = record_fields<Record>::members;
	static constexpr std::uint32_t null_field = UINT32_MAX;
	static constexpr std::size_t npos = SIZE_MAX;
	// Hits take no lock that other threads write, so few shards serve many
	// threads; few shards make large tables, which at a million keys fill
	// whole huge pages (see new_table).
	static constexpr std::size_t shard_count = 16;
	static constexpr std::size_t huge_page = std::size_t(2) << 20;
	// How many stale entries one store or find expires at most: more than
	// the one a store adds, so a backlog drains, and few enough that no
	// call holds its shard's lock for long.
	static constexpr int expiry_batch = 8;

	// One immutable block: this header, the length of every field of every
	// record (null_field for NULL), then the key's and the fields' bytes,
	// each with a terminator.
	struct entry {
		int count = 0;
		int port = 0;
		std::uint32_t host_len = 0;
		std::uint32_t uuid_len = 0;
		std::size_t hash = 0;
		std::time_t timestamp = 0;
		std::uint64_t sequence = 0;
		entry *older = nullptr;
		entry *newer = nullptr;

		std::uint32_t *lengths() noexcept
		{
			return reinterpret_cast<std::uint32_t *>(this + 1);
		}
		char *text() noexcept
		{
			return reinterpret_cast<char *>(lengths() + count * fields.size());
		}
		std::string_view host() noexcept { return {text(), host_len}; }
		std::string_view fsnuuid() noexcept
		{
			return {text() + host_len + 1, uuid_len};
		}
		bool has_key(const cache_key &key, std::size_t h) noexcept
		{
			return hash == h && port == key.port && host() == key.host &&
			       same_uuid(fsnuuid(), key.fsnuuid);
		}
	};

	// Entries unlinked under a write hold and freed after it: no reader can
	// reach them any more, and the readers that could are gone.
	class doomed_list {
	public:
		doomed_list() = default;
		doomed_list(const doomed_list &) = delete;
		doomed_list &operator=(const doomed_list &) = delete;
		~doomed_list()
		{
			for (int i = 0; i < n_; ++i)
				destroy(entries_[i]);
		}
		void add(entry *e) noexcept { entries_[n_++] = e; }

	private:
		std::array<entry *, expiry_batch + 2> entries_{};
		int n_ = 0;
	};

	// A table slot keeps its entry's hash beside the pointer, so that a
	// probe reads the entries of other keys only when their hash is equal:
	// with many entries each one read is a cache miss.
	struct slot {
		std::size_t hash;
		entry *e; // NULL for a free slot
	};

	// The lock's first line (its mutex and writer flag) and the table's
	// fields below its reader slots are written by writers alone.
	struct alignas(64) shard {
		shard_lock lock;
		slot *slots = nullptr;
		std::size_t capacity = 0; // a power of two, or 0
		std::size_t size = 0;
		entry *oldest = nullptr;
		entry *newest = nullptr;
		// What a fork's child was left of its parent's entries.
		entry *inherited = nullptr;

		std::size_t find(const cache_key &key, std::size_t hash) noexcept
		{
			if (capacity == 0)
				return npos;
			for (std::size_t i = hash & (capacity - 1); slots[i].e != nullptr;
			     i = (i + 1) & (capacity - 1)) {
				if (slots[i].hash == hash) {
					prefetch_lines(slots[i].e);
					if (slots[i].e->has_key(key, hash))
						return i;
				}
			}
			return npos;
		}

		std::size_t slot_of(entry *e) noexcept
		{
			std::size_t i = e->hash & (capacity - 1);
			while (slots[i].e != e)
				i = (i + 1) & (capacity - 1);
			return i;
		}

		// False when the table cannot grow for want of memory.
		bool insert(entry *e) noexcept
		{
			if ((size + 1) * 4 > capacity * 3 && !grow())
				return false;
			std::size_t i = e->hash & (capacity - 1);
			while (slots[i].e != nullptr)
				i = (i + 1) & (capacity - 1);
			slots[i] = {e->hash, e};
			++size;
			return true;
		}

		bool grow() noexcept
		{
			std::size_t larger = capacity == 0 ? 16 : capacity * 2;
			slot *fresh = new_table(larger);
			if (fresh == nullptr)
				return false;
			for (std::size_t i = 0; i < capacity; ++i) {
				if (slots[i].e != nullptr) {
					std::size_t j = slots[i].hash & (larger - 1);
					while (fresh[j].e != nullptr)
						j = (j + 1) & (larger - 1);
					fresh[j] = slots[i];
				}
			}
			std::free(slots);
			slots = fresh;
			capacity = larger;
			return true;
		}

		// Takes the entry at slot i out of the table and the store order;
		// the caller releases it.  Later entries of its probe run move
		// back, so lookups need no markers for removed slots.
		entry *remove(std::size_t i) noexcept
		{
			entry *gone = slots[i].e;
			unlink(gone);
			slots[i] = {0, nullptr};
			--size;
			const std::size_t mask = capacity - 1;
			for (std::size_t j = (i + 1) & mask; slots[j].e != nullptr;
			     j = (j + 1) & mask) {
				std::size_t home = slots[j].hash & mask;
				bool stays = i <= j ? (i < home && home <= j)
						    : (i < home || home <= j);
				if (!stays) {
					slots[i] = slots[j];
					slots[j] = {0, nullptr};
					i = j;
				}
			}
			return gone;
		}

		void link_newest(entry *e) noexcept
		{
			e->older = newest;
			e->newer = nullptr;
			(newest != nullptr ? newest->newer : oldest) = e;
			newest = e;
		}

		void unlink(entry *e) noexcept
		{
			(e->older != nullptr ? e->older->newer : oldest) = e->newer;
			(e->newer != nullptr ? e->newer->older : newest) = e->older;
			e->older = e->newer = nullptr;
		}

		// In a child after a fork, which must start empty: the table
		// goes, the entries stay as they are, neither read nor released
		// (releasing them would copy every page they lie on into the
		// child), on a list that keeps them reachable.
		void start_afresh_in_child() noexcept
		{
			if (newest != nullptr) {
				newest->newer = inherited;
				inherited = oldest;
			}
			std::free(slots);
			slots = nullptr;
			capacity = size = 0;
			oldest = newest = nullptr;
		}

		// The invariants, under the write hold.  The slot of e holds it
		// with its hash, and its neighbours in store order link back to
		// it and are no newer (older) than it.
		bool holds_in_store_order(const entry *e) const noexcept
		{
			const std::size_t i = slot_holding(e);
			return e->count > 0 && i != npos && slots[i].hash == e->hash &&
			       (e->older == nullptr ? oldest == e
						    : e->older->newer == e &&
							      e->older->timestamp <= e->timestamp) &&
			       (e->newer == nullptr ? newest == e
						    : e->newer->older == e &&
							      e->timestamp <= e->newer->timestamp);
		}
		// The counts and the ends of the list; every entry of a small
		// table in full (agrees()), so that the checks cost little per
		// call where many keys are cached.
		bool agrees_cheaply() const noexcept
		{
			const bool counts = (size == 0) == (oldest == nullptr) &&
					    (oldest == nullptr) == (newest == nullptr) &&
					    size * 4 <= capacity * 3 &&
					    (capacity & (capacity - 1)) == 0;
			return counts && (size > 64 || agrees());
		}
		// Every entry of the list is in the table and every entry of the
		// table in the list, once; store order is time order.
		bool agrees() const noexcept
		{
			std::size_t listed = 0;
			for (const entry *e = oldest; e != nullptr; e = e->newer, ++listed)
				if (listed >= size || !holds_in_store_order(e))
					return false;
			std::size_t used = 0;
			for (std::size_t i = 0; i < capacity; ++i)
				used += slots[i].e != nullptr;
			return listed == size && used == size;
		}
		std::size_t slot_holding(const entry *e) const noexcept
		{
			if (capacity == 0)
				return npos;
			std::size_t i = e->hash & (capacity - 1);
			for (std::size_t n = 0; n < capacity && slots[i].e != nullptr;
			     ++n, i = (i + 1) & (capacity - 1))
				if (slots[i].e == e)
					return i;
			return npos;
		}
	};

	// A zeroed table of n slots, or NULL.  A table of whole huge pages gets
	// them where the system gives them on request: with many keys every
	// probe is a miss, and a miss of the translation as well would walk the
	// page tables (on a virtual machine, twice).
	static slot *new_table(std::size_t n) noexcept
	{
		if (platform::allocation_fails())
			return nullptr;
		const std::size_t bytes = n * sizeof(slot);
		if (bytes < huge_page)
			return static_cast<slot *>(std::calloc(n, sizeof(slot)));
		void *table = nullptr;
		if (posix_memalign(&table, huge_page, bytes) != 0)
			return nullptr;
#ifdef MADV_HUGEPAGE
		madvise(table, bytes, MADV_HUGEPAGE); // a wish: refused, it changes nothing
#endif
		std::memset(table, 0, bytes);
		return static_cast<slot *>(table);
	}

	// Asks for the cache lines of an entry after its first at once: with
	// many entries each is a miss, and the copy would take them one by one.
	// An entry of a lookup with two records spans five or six lines; a
	// smaller one only asks for lines of its neighbours.
	static void prefetch_lines(const entry *e) noexcept
	{
		const char *bytes = reinterpret_cast<const char *>(e);
		for (int line = 1; line < 6; ++line)
			__builtin_prefetch(bytes + 64 * line);
	}

	static std::size_t hash_of(const cache_key &key) noexcept
	{
		std::uint64_t h = std::hash<std::string_view>{}(key.host);
		h ^= uuid_hash(key.fsnuuid) + 0x9e3779b97f4a7c15ULL +
		     (h << 6) + (h >> 2);
		h ^= static_cast<std::uint64_t>(static_cast<unsigned>(key.port)) *
		     0xbf58476d1ce4e5b9ULL;
		h ^= h >> 31;
		h *= 0x94d049bb133111ebULL;
		h ^= h >> 29;
		return static_cast<std::size_t>(h);
	}

	shard &shard_of(std::size_t hash) noexcept
	{
		// The table takes the low bits, the shard the high ones.
		return shards_[(hash >> 60) % shard_count];
	}

	// The clock is monotonic: an age is never negative.
	static bool is_stale(const entry *e, std::time_t now) noexcept
	{
		return now - e->timestamp >= LifetimeSeconds;
	}

	static void expire_oldest(shard &s, std::time_t now, doomed_list &doomed) noexcept
	{
		for (int n = 0; n < expiry_batch; ++n) {
			entry *e = s.oldest;
			if (e == nullptr || !is_stale(e, now))
				return;
			FEDFS_INVARIANT(e->older == nullptr);
			doomed.add(s.remove(s.slot_of(e)));
		}
	}

	// Calls use(entry) on the fresh entry of key under a read hold of its
	// shard and returns what it returns, or returns 0 on a miss.  A reader
	// that would have to write (a stale oldest entry to expire, the stale
	// entry of key to remove) or that meets a writer takes the write hold
	// instead, and reads on under a read hold it leaves in its place.
	template <class Use>
	int with_fresh(const cache_key &key, Use &&use)
	{
		platform::take_part_in_forks(forks_.part);
		const std::time_t now = platform::monotonic_seconds();
		const std::size_t hash = hash_of(key);
		shard &s = shard_of(hash);
		if (const shard_lock::read_hold hold = s.lock.try_read()) {
			if (s.oldest == nullptr || !is_stale(s.oldest, now)) {
				const std::size_t i = s.find(key, hash);
				if (i == npos)
					return 0;
				if (!is_stale(s.slots[i].e, now))
					return use(s.slots[i].e);
			}
		}
		doomed_list doomed;
		entry *hit = nullptr;
		const shard_lock::read_hold hold = [&] {
			shard_lock::write_hold guard(s.lock);
			expire_oldest(s, now, doomed);
			const std::size_t i = s.find(key, hash);
			if (i == npos)
				return shard_lock::read_hold();
			if (is_stale(s.slots[i].e, now)) {
				doomed.add(s.remove(i));
				FEDFS_INVARIANT(s.agrees_cheaply());
				return shard_lock::read_hold();
			}
			hit = s.slots[i].e;
			FEDFS_INVARIANT(s.agrees_cheaply() && s.holds_in_store_order(hit));
			return guard.downgrade();
		}();
		return hit != nullptr ? use(hit) : 0;
	}

	// Before a fork every shard is held as by a writer, so that no thread
	// is inside the cache; after it the parent gives the shards back, and
	// the child empties them first.
	static void before_fork(void *self)
	{
		for (shard &s : static_cast<result_cache *>(self)->shards_)
			s.lock.hold_for_fork();
	}
	static void after_fork_in_parent(void *self)
	{
		for (shard &s : static_cast<result_cache *>(self)->shards_)
			s.lock.release_after_fork();
	}
	static void after_fork_in_child(void *self)
	{
		for (shard &s : static_cast<result_cache *>(self)->shards_) {
			FEDFS_INVARIANT(s.agrees_cheaply());
			s.start_afresh_in_child();
			s.lock.release_after_fork();
		}
	}

	static void destroy(entry *e) noexcept
	{
		e->~entry();
		std::free(e);
	}

	// The block of a new entry, its FSN UUID lower-cased, yet to be
	// stamped; NULL when memory is exhausted, a record is missing or a
	// field is too long to describe.
	static entry *make_entry(const cache_key &key, std::size_t hash, int count,
				 Record *const *records) noexcept
	{
		if (records == nullptr || key.host.size() >= null_field ||
		    key.fsnuuid.size() >= null_field)
			return nullptr;
		std::size_t bytes = key.host.size() + key.fsnuuid.size() + 2;
		for (int i = 0; i < count; ++i) {
			if (records[i] == nullptr)
				return nullptr;
			for (auto member : fields) {
				if (const char *f = records[i]->*member) {
					std::size_t len = std::strlen(f);
					if (len >= null_field)
						return nullptr;
					bytes += len + 1;
				}
			}
		}
		const std::size_t lengths =
			static_cast<std::size_t>(count) * fields.size() * sizeof(std::uint32_t);
		void *block = platform::allocation_fails()
				      ? nullptr
				      : std::malloc(sizeof(entry) + lengths + bytes);
		if (block == nullptr)
			return nullptr;

		auto *e = new (block) entry;
		e->count = count;
		e->port = key.port;
		e->host_len = static_cast<std::uint32_t>(key.host.size());
		e->uuid_len = static_cast<std::uint32_t>(key.fsnuuid.size());
		e->hash = hash;
		std::uint32_t *length = e->lengths();
		char *text = e->text();
		auto put = [&text](std::string_view s) {
			if (!s.empty())
				std::memcpy(text, s.data(), s.size());
			text[s.size()] = '\0';
			text += s.size() + 1;
		};
		put(key.host);
		copy_lowered(key.fsnuuid, text);
		text[key.fsnuuid.size()] = '\0';
		text += key.fsnuuid.size() + 1;
		for (int i = 0; i < count; ++i) {
			for (auto member : fields) {
				const char *f = records[i]->*member;
				if (f == nullptr) {
					*length++ = null_field;
				} else {
					std::string_view s(f);
					*length++ = static_cast<std::uint32_t>(s.size());
					put(s);
				}
			}
		}
		return e;
	}

	// The caller's malloc'ed deep copy of an entry's records, or NULL.
	static Record **copy_out(entry *e) noexcept
	{
		try {
			record_array<Record> copy(static_cast<std::size_t>(e->count));
			const std::uint32_t *length = e->lengths();
			const char *text = e->text() + e->host_len + e->uuid_len + 2;
			for (int i = 0; i < e->count; ++i) {
				auto record = new_record<Record>();
				for (auto member : fields) {
					std::uint32_t len = *length++;
					if (len == null_field)
						continue;
					record.get()->*member = dup_cstr({text, len});
					text += len + 1;
				}
				copy.push_back(std::move(record));
			}
			return copy.release();
		} catch (const std::bad_alloc &) {
			return nullptr;
		}
	}

	std::array<shard, shard_count> shards_{};
	// Read by every call, written once: on a line of its own.
	struct alignas(64) fork_part {
		platform::fork_participant part;
	} forks_;
	std::atomic<std::uint64_t> next_sequence_{0};
};

} // namespace fedfs::nsdb
