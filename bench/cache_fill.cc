#include "bench/cache_fill.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "bench/bench_config.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "platform/c_handles.h"
#include "platform/clock.h"

namespace fedfs::bench {

namespace {

cache_fill *lookup_fill = nullptr;
cache_fill *nce_fill = nullptr;

// One instant for the whole run, so that a fill made by one call of a
// benchmark function is as fresh at the next.
constinit std::time_t frozen_at = 0;
constinit platform::clock_source running_clock = nullptr;
constinit bool frozen = false;

std::time_t frozen_clock() { return frozen_at; }

void freeze_clock()
{
	if (frozen)
		return;
	if (frozen_at == 0)
		frozen_at = platform::current_time();
	running_clock = platform::set_clock_source(frozen_clock);
	frozen = true;
}

void release_clock()
{
	if (frozen)
		platform::set_clock_source(running_clock);
	frozen = false;
}

std::string random_uuid(std::mt19937_64 &rng)
{
	const unsigned long long a = rng(), b = rng();
	char text[37];
	std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx",
		      a >> 32, (a >> 16) & 0xffff, a & 0xfff,
		      0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
	return text;
}

// Loopback addresses only: should a lookup ever miss, it connects nowhere
// but this machine.
std::string nsdb_host(int i)
{
	return "127." + std::to_string(1 + i / 65536) + "." +
	       std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
}

void flush_lookup_fill()
{
	if (lookup_fill == nullptr)
		return;
	// In the order of storing: each flush finds its key at the head.
	for (const std::string &key : lookup_fill->keys)
		nsdb_lookup_flush(lookup_fill->host.c_str(), lookup_fill->port, key.c_str());
	delete lookup_fill;
	lookup_fill = nullptr;
}

void flush_nce_fill()
{
	if (nce_fill == nullptr)
		return;
	for (const std::string &key : nce_fill->keys)
		nce_cache_flush(key.c_str(), nce_fill->port);
	delete nce_fill;
	nce_fill = nullptr;
}

} // namespace

sample_records::sample_records()
{
	std::mt19937_64 rng(4);
	const char *paths[2] = {"/export/eng/projects/p000042",
				"/export/eng/projects/p000042"};
	const char *hosts[2] = {"fs20.eng.example.net", "fs21.eng.example.net"};
	for (int i = 0; i < 2; ++i) {
		fsls[i] = calloc_array<nsdb_entry>(1);
		fsls[i]->host = dup_cstr(hosts[i]);
		fsls[i]->path = dup_cstr(paths[i]);
		fsls[i]->fsluuid = dup_cstr(random_uuid(rng));
	}
	const std::string &nce = config().nsdb.nce;
	nces[0] = calloc_array<nce_entry>(1);
	nces[0]->context = dup_cstr(nce);
	nces[0]->prefix = dup_cstr("");
	nces[0]->dn = dup_cstr(nce);
}

sample_records::~sample_records()
{
	for (nsdb_entry *fsl : fsls) {
		std::free(fsl->host);
		std::free(fsl->path);
		std::free(fsl->fsluuid);
		std::free(fsl);
	}
	std::free(nces[0]->context);
	std::free(nces[0]->prefix);
	std::free(nces[0]->dn);
	std::free(nces[0]);
}

const sample_records &samples()
{
	static const sample_records *records = new sample_records();
	return *records;
}

const cache_fill &fill_lookup_cache(const std::string &host, int port, int n)
{
	if (lookup_fill != nullptr && lookup_fill->host == host &&
	    lookup_fill->port == port && lookup_fill->keys.size() == std::size_t(n))
		return *lookup_fill;
	flush_nce_fill();
	flush_lookup_fill();
	freeze_clock();
	lookup_fill = new cache_fill{host, port, {}};
	std::mt19937_64 rng(n);
	for (int i = 0; i < n; ++i) {
		lookup_fill->keys.push_back(random_uuid(rng));
		nsdb::cache_nsdb(host.c_str(), port, lookup_fill->keys.back().c_str(), 2,
				 samples().fsls);
	}
	return *lookup_fill;
}

const cache_fill &fill_nce_cache(int port, int n)
{
	if (nce_fill != nullptr && nce_fill->port == port &&
	    nce_fill->keys.size() == std::size_t(n))
		return *nce_fill;
	flush_lookup_fill();
	flush_nce_fill();
	freeze_clock();
	nce_fill = new cache_fill{"", port, {}};
	for (int i = 0; i < n; ++i) {
		nce_fill->keys.push_back(nsdb_host(i));
		nsdb::cache_nces(nce_fill->keys.back().c_str(), port, 1, samples().nces);
	}
	return *nce_fill;
}

void empty_filled_caches()
{
	flush_lookup_fill();
	flush_nce_fill();
	release_clock();
}

} // namespace fedfs::bench
