// SPDX-License-Identifier: MIT
// Benchmark 8: a plain resolution of an NSDB whose settings name GSSAPI
// with a keytab, beside the same resolution simple-bound.
//
// Both sides call nsdb_lookup with the lookup cache flushed: it reads the
// stored settings, connects, binds, searches and unbinds.  The library
// side binds with SASL GSSAPI as the keytab's principal (the credentials
// and the service ticket kept by the library after the first call, a
// security layer on the session), the baseline with an anonymous simple
// bind, on the same server: its settings are stored under the host name
// the service principal has ("localhost"), and under 127.0.0.1 without a
// mechanism.  The ratio is what a Kerberos bind adds to a whole plain call.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_config.h"
#include "bench/library_setup.h"
#include "bench/own_sessions.h"
#include "bench/paired_timer.h"
#include "fedfs.h"

namespace fedfs::bench {

namespace {

bool store_kerberos_settings(const std::string &host, int port)
{
	std::string keytab = config().kerberos_keytab;
	char gssapi[] = "GSSAPI";
	nsdb_ext_info_t ext{nullptr, gssapi, keytab.data(), nullptr};
	return store_nsdb_settings(host, port, config().nsdb.nce) == 0 &&
	       fedfs_zorb_ext_update(host.c_str(), port, &ext) == 0;
}

// The number of FSLs a flushed plain resolution of fsn finds on host.
int resolve_fresh(const std::string &host, int port, const std::string &fsn)
{
	nsdb_lookup_flush(host.c_str(), port, fsn.c_str());
	nsdb_entry **out = nullptr;
	const int count = nsdb_lookup(host.c_str(), port, fsn.c_str(), 0, &out);
	if (count > 0)
		nsdb_free(count, out);
	return count;
}

void kerberos_resolution(benchmark::State &state)
{
	// What a Kerberos bind adds to a call that binds.
	const own_sessions own;
	const nsdb_target &nsdb = config().nsdb;
	const std::string &kerberos_host = config().kerberos_host;
	if (!check(state, store_kerberos_settings(kerberos_host, nsdb.port),
		   "the GSSAPI settings cannot be stored"))
		return;
	// The first call fetches the tickets; the rounds measure steady use.
	if (!check(state, resolve_fresh(kerberos_host, nsdb.port, nsdb.fsns[0]) == 2,
		   "the first Kerberos-bound resolution failed (see the library log)"))
		return;
	paired_timer<> timer(state);
	std::size_t next = 0;
	for (auto _ : state) {
		const std::string &fsn = nsdb.fsns[next++ % nsdb.fsns.size()];
		int kerberos = -1, simple = -1;
		timer.round([&] { kerberos = resolve_fresh(kerberos_host, nsdb.port, fsn); },
			    [&] { simple = resolve_fresh(nsdb.host, nsdb.port, fsn); });
		check(state, kerberos == 2, "the Kerberos-bound nsdb_lookup did not find two FSLs");
		check(state, simple == 2, "the simple-bound nsdb_lookup did not find two FSLs");
	}
	timer.finish();
}

} // namespace

void register_kerberos_benchmarks()
{
	if (config().kerberos_keytab.empty())
		return;
	configure(benchmark::RegisterBenchmark("8_kerberos_bind/nsdb_lookup_gssapi_vs_simple",
					       kerberos_resolution),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
