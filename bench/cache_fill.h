// Fills the two result caches with made-up entries for the cache-hit
// benchmark, straight through their store functions (a million server
// round trips would prove nothing more), and empties them again.
//
// Google Benchmark calls a benchmark function several times while it finds
// the number of iterations, so a fill is kept until another size is asked
// for or another benchmark family starts.  While a fill is in place the
// library's clock stands still, so no entry grows stale under the
// benchmark.
#pragma once

#include <string>
#include <vector>

#include "fedfs.h"

namespace fedfs::bench {

// The made-up keys of the current fill, in the order they were stored.
struct cache_fill {
	std::string host;              // lookup cache: the NSDB of every key
	int port = 0;
	std::vector<std::string> keys; // FSN UUIDs, or NSDB host names
};

// The two FSL records each lookup-cache entry holds, and the one NCE record
// of each NCE-cache entry: what a resolution and a discovery hand out.
struct sample_records {
	sample_records();
	~sample_records();
	sample_records(const sample_records &) = delete;
	sample_records &operator=(const sample_records &) = delete;

	nsdb_entry *fsls[2];
	nce_entry *nces[1];
};
const sample_records &samples();

// Makes the lookup cache hold exactly n FSNs of host:port, or the NCE cache
// exactly n NSDBs (port `port`), emptying the other fill.  Nothing else may
// be cached meanwhile.
const cache_fill &fill_lookup_cache(const std::string &host, int port, int n);
const cache_fill &fill_nce_cache(int port, int n);

// Flushes every key of both fills and lets the clock run again.
void empty_filled_caches();

} // namespace fedfs::bench
