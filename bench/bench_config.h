// SPDX-License-Identifier: MIT
// What one benchmark run works against: the throwaway NSDBs that
// scripts/run-bench started and loaded, read from the command line.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/c_handles.h"

namespace fedfs::bench {

// The loaded NSDB: where it listens, its NCE, and the FSNs below it in the
// order the benchmarks visit them.  The server also listens on further
// loopback addresses (the same port), each of which the library keys as an
// NSDB of its own: hosts[0] is host, then 127.0.0.2, 127.0.0.3, ...
struct nsdb_target {
	std::string host;
	int port = 0;
	std::string nce;
	std::vector<std::string> fsns;
	std::vector<std::string> hosts;
};

// A small NSDB of a benchmark's own, on 127.0.0.1.
struct own_nsdb {
	int port = 0;
	std::string nce;
	std::vector<std::string> fsns;
	std::string admin_dn;
	std::string admin_password_file;
	std::string ca_file; // of its TLS, where it has TLS
};

struct run_config {
	nsdb_target nsdb;
	std::string admin_dn;
	std::string admin_password_file; // read when a bind needs it
	bool smoke = false;              // a few iterations of each, for CI
	double phase_seconds = 0.25;     // of the throughput benchmarks
	// Benchmark 8: the client keytab of the main NSDB's Kerberos realm and
	// the host its service principal names; no keytab, no benchmark 8.
	std::string kerberos_keytab;
	std::string kerberos_host = "localhost";
	// Benchmark 9: a second NSDB that the benchmark stops (SIGSTOP), on
	// 127.0.0.1 and the further loopback addresses up to 127.0.0.N
	// (stopped_addresses of them); no pid, no stopped server.  The fedfs
	// command for the fresh processes; none, no process benchmarks.
	int stopped_port = 0;
	int stopped_pid = 0;
	int stopped_addresses = 1;
	std::string fedfs_tool;
	// Benchmark 10: an NSDB of many FSNs with TLS and the monitor database.
	own_nsdb storm;
	// Benchmark 11: NSDBs with 10 and 100 NCEs, fsns[0] below the last.
	own_nsdb nces10;
	own_nsdb nces100;
};

// The configuration of this run; set once by main().
const run_config &config();
void set_config(run_config config);

// The FSN UUIDs of a file, one a line.
std::vector<std::string> read_fsn_list(const std::string &path);

// The admin password, the first line of the password file, wiped when
// released; NULL when the file cannot be read.
unique_secret admin_password();
unique_secret password_of(const std::string &password_file);

// Applies what every benchmark shares: manual time (the library's side of
// a paired_timer), the unit, and a few fixed iterations in smoke mode.
// batch is the paired_timer's block size: with more calls per round, fewer
// rounds fill the same time.
benchmark::internal::Benchmark *configure(benchmark::internal::Benchmark *b,
					  benchmark::TimeUnit unit, int batch = 1);

// Ends the benchmark with an error (once) when ok is false, and marks the
// run as failed so that the program exits non-zero; returns ok.
bool check(benchmark::State &state, bool ok, const char *what);
bool run_failed();

// Registers each family; called by main() once the configuration is set.
void register_resolution_benchmarks();
void register_cache_hit_benchmarks();
void register_update_benchmarks();
void register_encoding_benchmarks();
void register_settings_benchmarks();
void register_failover_benchmarks();
void register_kerberos_benchmarks();
void register_kept_session_benchmarks();
void register_nce_miss_benchmarks();

} // namespace fedfs::bench
