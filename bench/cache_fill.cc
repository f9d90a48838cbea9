// SPDX-License-Identifier: MIT
#include "bench/cache_fill.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_config.h"
#include "bench/frozen_clock.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

namespace {

fill_figures *current = nullptr;

// One kept session per address, opened with nsdb_connect for the first
// fill and kept for the run, as a resolving daemon keeps its own.
std::vector<nsdb::unique_ldap> &sessions()
{
	static auto *kept = new std::vector<nsdb::unique_ldap>();
	if (kept->empty()) {
		const nsdb_target &nsdb = config().nsdb;
		for (const std::string &host : nsdb.hosts) {
			kept->emplace_back(nsdb_connect(host.c_str(), nsdb.port, nullptr, nullptr));
			// Discovery once, so that the fills time resolutions alone.
			int count = 0;
			nce_entry **nces = nullptr;
			if (kept->back() && list_nces_ext(kept->back().get(), &count, &nces) == 0)
				free_nces(count, nces);
		}
	}
	return *kept;
}

// Resolves the keys below n of the addresses t, t + threads, ...
void fill_part(int t, int threads, long n, std::size_t &bytes, long &failed)
{
	const auto &kept = sessions();
	timeval timeout{30, 0};
	for_each_fill_key(t, threads, n, static_cast<long>(kept.size()), [&](long a, long i) {
		LDAP *ld = kept[a].get();
		const key_ref key = key_at(i);
		int count = 0;
		nsdb_entry **out = nullptr;
		if (ld != nullptr &&
		    nsdb_lookup_ext(ld, &timeout, key.fsn.c_str(), 0, &count, &out) == 0 &&
		    count == 2)
			bytes += own_bytes(key.host, key.fsn, count, out);
		else
			++failed;
		nsdb_free(count, out);
	});
}

} // namespace

int fill_thread_count()
{
	const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
	return static_cast<int>(
		std::min<std::size_t>({8, cores, config().nsdb.hosts.size()}));
}

void open_fill_sessions() { sessions(); }

long max_keys()
{
	const nsdb_target &nsdb = config().nsdb;
	return static_cast<long>(nsdb.hosts.size() * nsdb.fsns.size());
}

key_ref key_at(long i)
{
	const nsdb_target &nsdb = config().nsdb;
	const long addresses = static_cast<long>(nsdb.hosts.size());
	return {nsdb.hosts[i % addresses], nsdb.fsns[(i / addresses) % nsdb.fsns.size()]};
}

std::size_t own_bytes(const std::string &host, const std::string &fsn, int count,
		      nsdb_entry *const *records)
{
	std::size_t bytes = host.size() + 1 + sizeof(int) + fsn.size() + 1;
	for (int i = 0; i < count; ++i) {
		bytes += sizeof(nsdb_entry);
		for (const char *s : {records[i]->host, records[i]->path, records[i]->fsluuid,
				      records[i]->share, records[i]->annotations})
			if (s != nullptr)
				bytes += std::strlen(s) + 1;
	}
	return bytes;
}

const fill_figures &fill_lookup_cache(long n)
{
	n = std::min(n, max_keys());
	if (current != nullptr && current->keys == n)
		return *current;
	empty_filled_caches();
	sessions();
	const int threads = fill_thread_count();
	freeze_clock();
	std::vector<std::size_t> bytes(threads, 0);
	std::vector<long> failed(threads, 0);
	const auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; ++t)
		pool.emplace_back([&, t] { fill_part(t, threads, n, bytes[t], failed[t]); });
	for (auto &t : pool)
		t.join();
	current = new fill_figures{n,
				   std::chrono::duration<double>(
					   std::chrono::steady_clock::now() - start)
					   .count(),
				   0, 0, threads};
	for (int t = 0; t < threads; ++t) {
		current->own_bytes += bytes[t];
		current->failed += failed[t];
	}
	return *current;
}

void empty_filled_caches()
{
	if (current != nullptr) {
		const int port = config().nsdb.port;
		for (long i = 0; i < current->keys; ++i) {
			const key_ref key = key_at(i);
			nsdb_lookup_flush(key.host.c_str(), port, key.fsn.c_str());
		}
		delete current;
		current = nullptr;
	}
	release_clock();
}

} // namespace fedfs::bench
