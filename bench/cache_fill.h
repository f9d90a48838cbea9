// SPDX-License-Identifier: MIT
// Fills the lookup cache the way a program does: by resolving FSNs with the
// exported nsdb_lookup_ext on kept sessions to the real NSDB, from several
// threads; and empties it again with nsdb_lookup_flush.
//
// The server listens on several loopback addresses, each of which the
// library keys as an NSDB of its own, so that A addresses and F FSNs give
// A × F distinct keys.  Key i is FSN i / A on address i % A: even a
// thousand keys spread over every address.
//
// Google Benchmark calls a benchmark function several times, so a fill is
// kept until another size is asked for or a benchmark empties it.  While a
// fill is in place the clock stands still (bench/frozen_clock.h), so no
// entry grows stale under the benchmarks, however long the fill took.
#pragma once

#include <cstddef>
#include <string>

#include "fedfs.h"

namespace fedfs::bench {

struct key_ref {
	const std::string &host;
	const std::string &fsn;
};

// The number of distinct keys the namespace gives, and key i of them.
long max_keys();
key_ref key_at(long i);

struct fill_figures {
	long keys = 0;
	double seconds = 0;         // wall time of the whole fill
	std::size_t own_bytes = 0;  // the keys' and the records' own bytes
	long failed = 0;            // keys that did not resolve to two FSLs
	int threads = 0;            // threads that resolved them
};

// Calls key(a, i) for each key i below n that thread t of a fill's threads
// resolves, in the order it resolves them: the addresses a = t,
// t + threads, ... of the given number of addresses, and on each the keys
// a, a + addresses, ...
template <class Key>
void for_each_fill_key(int t, int threads, long n, long addresses, Key &&key)
{
	for (long a = t; a < addresses; a += threads)
		for (long i = a; i < n; i += addresses)
			key(a, i);
}

// How many threads a fill of the namespace resolves on.
int fill_thread_count();

// Opens the kept sessions of the fills, if not yet open.
void open_fill_sessions();

// Makes the lookup cache hold exactly the first n keys (a fill of the same
// n is kept).  Stops the clock first.
const fill_figures &fill_lookup_cache(long n);

// Flushes every key of the fill and lets the clock run again.
void empty_filled_caches();

// What a key and its FSL records take in themselves: the host and UUID
// with their terminators, the port, each record and its strings.
std::size_t own_bytes(const std::string &host, const std::string &fsn, int count,
		      nsdb_entry *const *records);

} // namespace fedfs::bench
