// SPDX-License-Identifier: MIT
// Benchmarks 7 and 8: the settings a connection reads, and a settings
// write, through the exported functions on the run's repository file.
//
// 7_settings/fedfs_zorb_lookup: one NSDB's credential group read whole,
//    the read a connection makes (with the loopback flag) before it
//    connects.
// 7_settings/fedfs_use_loopback: the loopback flag alone.
// 7_settings/nsdb_connect_vs_raw_connect: nsdb_connect (stored settings,
//    options, bind) and ldap_unbind_ext_s, against ldap_initialize,
//    protocol 3, an anonymous simple bind and ldap_unbind_ext_s: the
//    difference of the medians, extra_us, is what the library adds to a
//    connection.
// 8_settings_update/fedfs_zorb_update: one NSDB's settings stored anew
//    (the values alternate, so every write changes the record).
//
// Each call is timed on its own; Time is the mean, p50_us and p99_us the
// median and the tail.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/bench_config.h"
#include "bench/latency.h"
#include "bench/library_setup.h"
#include "bench/raw_ldap.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

namespace {

// Runs call once per iteration, timed; false ends the benchmark.
template <class Call>
void timed_calls(benchmark::State &state, Call &&call, const char *failure)
{
	latency_sample sample;
	bool ok = true;
	for (auto _ : state) {
		state.SetIterationTime(sample.time([&] { ok = call(); }) * 1e-9);
		if (!check(state, ok, failure))
			break;
	}
	state.counters["p50_us"] = sample.quantile(0.5) / 1e3;
	state.counters["p99_us"] = sample.quantile(0.99) / 1e3;
}

void zorb_lookup(benchmark::State &state)
{
	const nsdb_target &nsdb = config().nsdb;
	timed_calls(
		state,
		[&] {
			nsdb_info_t *info = fedfs_zorb_lookup(nsdb.host.c_str(), nsdb.port, 0);
			const bool found = info != nullptr && info->nce != nullptr;
			fedfs_zorb_lookup_free(info);
			return found;
		},
		"fedfs_zorb_lookup found no settings");
}

void use_loopback(benchmark::State &state)
{
	timed_calls(
		state, [] { return fedfs_use_loopback() == B_FALSE; },
		"fedfs_use_loopback did not read the stored flag");
}

void connect_vs_raw(benchmark::State &state)
{
	const nsdb_target &nsdb = config().nsdb;
	paired_samples pairs;
	bool library = false, raw = false;
	for (auto _ : state) {
		pairs.round(
			[&] {
				const auto start = std::chrono::steady_clock::now();
				nsdb::unique_ldap ld(
					nsdb_connect(nsdb.host.c_str(), nsdb.port, nullptr, nullptr));
				library = ld != nullptr;
				ld.reset();
				state.SetIterationTime(std::chrono::duration<double>(
							       std::chrono::steady_clock::now() - start)
							       .count());
			},
			[&] { raw = raw_connect(nsdb.host, nsdb.port) != nullptr; });
		if (!check(state, library && raw, "a connection failed"))
			break;
	}
	pairs.finish(state);
	state.counters["extra_us"] = state.counters["p50_us"] - state.counters["base_p50_us"];
}

void zorb_update(benchmark::State &state)
{
	const int port = config().nsdb.port;
	long n = 0;
	timed_calls(
		state,
		[&] {
			const std::string nce = "ou=update" + std::to_string(++n % 2) + ",o=fedfs";
			return store_nsdb_settings("update.bench.example.net", port, nce) == 0;
		},
		"fedfs_zorb_update failed");
	fedfs_zorb_delete("update.bench.example.net", port);
}

} // namespace

void register_settings_benchmarks()
{
	configure(benchmark::RegisterBenchmark("7_settings/fedfs_zorb_lookup", zorb_lookup),
		  benchmark::kMicrosecond);
	configure(benchmark::RegisterBenchmark("7_settings/fedfs_use_loopback", use_loopback),
		  benchmark::kMicrosecond);
	configure(benchmark::RegisterBenchmark("7_settings/nsdb_connect_vs_raw_connect",
					       connect_vs_raw),
		  benchmark::kMicrosecond);
	configure(benchmark::RegisterBenchmark("8_settings_update/fedfs_zorb_update",
					       zorb_update),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
