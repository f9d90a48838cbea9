// A process-wide cache of record arrays, keyed by NSDB (and FSN), whose
// entries stay fresh for a fixed number of seconds.  Both result caches are
// instances of it.
//
// The cache is an unsorted singly linked list walked from its head, with at
// most one node per key: a new key is appended at the tail, a key stored
// again replaces its node in place.  A find removes every stale node it
// walks past.  Nodes hold deep copies, so nothing is shared with callers.
//
// An instance is meant to be a constinit global: it has no constructor to
// run and nothing to destroy (its nodes are never released at exit).  One
// mutex per instance guards every walk, link, unlink and release, and the
// deep copy of a hit.
#pragma once

#include <ctime>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "nsdb/record_arrays.h"
#include "platform/clock.h"

namespace fedfs::nsdb {

template <class Key, class Record, int LifetimeSeconds>
class result_cache {
public:
	// What a test sees of one node.
	struct node_summary {
		Key key;
		int count;
		std::time_t timestamp;
	};

	constexpr result_cache() = default;
	result_cache(const result_cache &) = delete;
	result_cache &operator=(const result_cache &) = delete;

	// Stores a deep copy of count records under key; count <= 0 stores
	// nothing, and so does a store that runs out of memory.
	void store(const Key &key, int count, Record *const *records) noexcept
	{
		if (count <= 0)
			return;
		node *fresh = make_node(key, count, records);
		if (fresh == nullptr)
			return;

		std::lock_guard guard(lock_);
		node **link = &head_;
		while (*link != nullptr && !((*link)->key == key))
			link = &(*link)->next;
		if (node *old = *link; old != nullptr) {
			fresh->next = old->next;
			delete old;
		}
		*link = fresh;
	}

	// On a fresh hit, stores a deep copy through out and returns its count;
	// otherwise returns 0 and leaves out alone.
	int find(const Key &key, Record ***out) noexcept
	{
		std::time_t now = platform::current_time();
		std::lock_guard guard(lock_);
		node **link = &head_;
		while (node *n = *link) {
			if (is_stale(n, now)) {
				*link = n->next;
				delete n;
				continue;
			}
			if (n->key == key) {
				Record **copy = copy_records(n->count, n->records);
				if (copy == nullptr)
					return 0;
				*out = copy;
				return n->count;
			}
			link = &n->next;
		}
		return 0;
	}

	// Forgets the node whose key matches(key), fresh or stale.  The keys
	// are compared in place: a flush that first had to build a key could
	// fail for want of memory and leave a changed entry answering.
	template <class Match>
	void flush_if(Match &&matches) noexcept
	{
		std::lock_guard guard(lock_);
		for (node **link = &head_; *link != nullptr; link = &(*link)->next) {
			if (node *n = *link; matches(n->key)) {
				*link = n->next;
				delete n;
				return;
			}
		}
	}

	// The nodes in list order, for tests.
	std::vector<node_summary> summary()
	{
		std::vector<node_summary> nodes;
		std::lock_guard guard(lock_);
		for (node *n = head_; n != nullptr; n = n->next)
			nodes.push_back({n->key, n->count, n->timestamp});
		return nodes;
	}

private:
	struct node {
		Key key;
		int count = 0;
		Record **records = nullptr;
		std::time_t timestamp = 0;
		node *next = nullptr;

		~node() { release_records(count, records); }
	};

	// Built before the lock is taken, so the time stamp may be a little
	// older than the moment the node enters the list.
	static node *make_node(const Key &key, int count, Record *const *records) noexcept
	{
		Record **copy = copy_records(count, records);
		if (copy == nullptr)
			return nullptr;
		try {
			auto *n = new node{key};
			n->count = count;
			n->records = copy;
			n->timestamp = platform::current_time();
			return n;
		} catch (const std::bad_alloc &) {
			release_records(count, copy);
			return nullptr;
		}
	}

	// The age is signed: after the clock is set back a node whose time
	// stamp lies in the future still counts as fresh.
	static bool is_stale(const node *n, std::time_t now) noexcept
	{
		return now - n->timestamp >= LifetimeSeconds;
	}

	std::mutex lock_;
	node *head_ = nullptr;
};

} // namespace fedfs::nsdb
