// SPDX-License-Identifier: MIT
// The benchmark program: reads where the throwaway NSDB is, registers the
// benchmark families in order, and hands the rest of the command line to
// Google Benchmark (--benchmark_out=FILE, --benchmark_filter=...).
//
//   fedfs_bench --host H --port N --nce DN --fsns FILE [--addresses N]
//               --admin-dn DN --admin-password-file FILE
//               [--kerberos-keytab FILE [--kerberos-host H]]
//               [--stopped-port N --stopped-pid PID [--stopped-addresses N]]
//               [--fedfs PATH]
//               [--storm-port N --storm-nce DN --storm-fsns FILE
//                --storm-admin-dn DN --storm-admin-password-file FILE
//                --storm-ca-file FILE]
//               [--nces10-port N --nces10-fsns FILE]
//               [--nces100-port N --nces100-fsns FILE]
//               [--smoke] [--phase-seconds S] [benchmark options]
//
// --phase-seconds: the length of each phase of the throughput benchmarks
// (default 0.25; longer ones average more of a busy machine's moments).
// --addresses: the server also listens on 127.0.0.2 ... 127.0.0.N, which
// the library keys as so many NSDBs.  scripts/run-bench starts the server
// and passes all of this.  It links the shipped libfedfs.so, and reaches
// the library through its exported functions only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/frozen_clock.h"
#include "bench/library_setup.h"

namespace {

using fedfs::bench::nsdb_target;
using fedfs::bench::run_config;

// 127.0.0.2 ... 127.0.0.N after the host itself.
std::vector<std::string> nsdb_hosts(const std::string &host, int addresses)
{
	std::vector<std::string> hosts{host};
	for (int i = 2; i <= addresses; ++i)
		hosts.push_back("127.0.0." + std::to_string(i));
	return hosts;
}

[[noreturn]] void usage(const char *why)
{
	std::fprintf(stderr, "fedfs_bench: %s\n", why);
	std::exit(2);
}

// Takes our options out of argv and leaves Google Benchmark's in place.
run_config parse_options(int &argc, char **argv)
{
	run_config c;
	int addresses = 1;
	int kept = 1;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage(("missing value after " + arg).c_str());
			return argv[++i];
		};
		auto number = [&](int &out, long most) {
			const std::string v = value();
			char *end = nullptr;
			const long n = std::strtol(v.c_str(), &end, 10);
			if (v.empty() || *end != '\0' || n <= 0 || n > most)
				usage(("bad value " + v + " of " + arg).c_str());
			out = static_cast<int>(n);
		};
		if (arg == "--host")
			c.nsdb.host = value();
		else if (arg == "--port")
			number(c.nsdb.port, 65535);
		else if (arg == "--nce")
			c.nsdb.nce = value();
		else if (arg == "--fsns")
			c.nsdb.fsns = fedfs::bench::read_fsn_list(value());
		else if (arg == "--addresses")
			number(addresses, 251);
		else if (arg == "--admin-dn")
			c.admin_dn = value();
		else if (arg == "--admin-password-file")
			c.admin_password_file = value();
		else if (arg == "--kerberos-keytab")
			c.kerberos_keytab = value();
		else if (arg == "--kerberos-host")
			c.kerberos_host = value();
		else if (arg == "--stopped-port")
			number(c.stopped_port, 65535);
		else if (arg == "--stopped-pid")
			number(c.stopped_pid, 1 << 30);
		else if (arg == "--stopped-addresses")
			number(c.stopped_addresses, 251);
		else if (arg == "--fedfs")
			c.fedfs_tool = value();
		else if (arg == "--storm-port")
			number(c.storm.port, 65535);
		else if (arg == "--storm-nce")
			c.storm.nce = value();
		else if (arg == "--storm-fsns")
			c.storm.fsns = fedfs::bench::read_fsn_list(value());
		else if (arg == "--storm-admin-dn")
			c.storm.admin_dn = value();
		else if (arg == "--storm-admin-password-file")
			c.storm.admin_password_file = value();
		else if (arg == "--storm-ca-file")
			c.storm.ca_file = value();
		else if (arg == "--nces10-port")
			number(c.nces10.port, 65535);
		else if (arg == "--nces10-fsns")
			c.nces10.fsns = fedfs::bench::read_fsn_list(value());
		else if (arg == "--nces100-port")
			number(c.nces100.port, 65535);
		else if (arg == "--nces100-fsns")
			c.nces100.fsns = fedfs::bench::read_fsn_list(value());
		else if (arg == "--smoke")
			c.smoke = true;
		else if (arg == "--phase-seconds") {
			const std::string v = value();
			char *end = nullptr;
			c.phase_seconds = std::strtod(v.c_str(), &end);
			if (v.empty() || *end != '\0' || !(c.phase_seconds > 0 && c.phase_seconds <= 60))
				usage(("bad value " + v + " of --phase-seconds").c_str());
		}
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	argv[argc] = nullptr;
	if (c.nsdb.host.empty() || c.nsdb.port == 0 || c.nsdb.nce.empty() || c.nsdb.fsns.empty())
		usage("the NSDB needs --host, --port, --nce and a non-empty --fsns list");
	c.nsdb.hosts = nsdb_hosts(c.nsdb.host, addresses);
	if (c.admin_dn.empty() || c.admin_password_file.empty())
		usage("--admin-dn and --admin-password-file are required");
	return c;
}

} // namespace

int main(int argc, char **argv)
{
	fedfs::bench::set_config(parse_options(argc, argv));
	if (!fedfs::bench::clock_interposed()) {
		std::fprintf(stderr, "fedfs_bench: clock_gettime() is not this program's own; "
				     "the cache fills would grow stale\n");
		return 1;
	}
	if (!fedfs::bench::prepare_library()) {
		std::fprintf(stderr, "fedfs_bench: the NSDB settings cannot be stored "
				     "(FEDFS_REPOSITORY)\n");
		return 1;
	}
	fedfs::bench::register_resolution_benchmarks();
	fedfs::bench::register_cache_hit_benchmarks();
	fedfs::bench::register_update_benchmarks();
	fedfs::bench::register_encoding_benchmarks();
	fedfs::bench::register_settings_benchmarks();
	fedfs::bench::register_failover_benchmarks();
	fedfs::bench::register_kerberos_benchmarks();
	fedfs::bench::register_kept_session_benchmarks();
	fedfs::bench::register_nce_miss_benchmarks();

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 2;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return fedfs::bench::run_failed() ? 1 : 0;
}
