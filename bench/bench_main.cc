// The benchmark program: reads where the throwaway NSDBs are, registers the
// benchmark families in order, and hands the rest of the command line to
// Google Benchmark (--benchmark_out=FILE, --benchmark_filter=...).
//
//   fedfs_bench --host H --port N --nce DN --fsns FILE
//               --memory-host H --memory-port N --memory-nce DN
//               --memory-fsns FILE --admin-dn DN --admin-password-file FILE
//               [--kerberos-keytab FILE [--kerberos-host H]]
//               [--smoke] [benchmark options]
//
// scripts/run-bench starts the servers and passes all of this.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/library_setup.h"
#include "bench/memory_child.h"

namespace {

using fedfs::bench::nsdb_target;
using fedfs::bench::run_config;

void read_fsns(nsdb_target &nsdb, const std::string &path)
{
	nsdb.fsns_file = path;
	nsdb.fsns = fedfs::bench::read_fsn_list(path);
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
	c.self = argv[0];
	int kept = 1;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage(("missing value after " + arg).c_str());
			return argv[++i];
		};
		auto port = [&](int &out) {
			const std::string v = value();
			char *end = nullptr;
			const long n = std::strtol(v.c_str(), &end, 10);
			if (v.empty() || *end != '\0' || n <= 0 || n > 65535)
				usage(("bad port " + v).c_str());
			out = static_cast<int>(n);
		};
		if (arg == "--host")
			c.nsdb.host = value();
		else if (arg == "--port")
			port(c.nsdb.port);
		else if (arg == "--nce")
			c.nsdb.nce = value();
		else if (arg == "--fsns")
			read_fsns(c.nsdb, value());
		else if (arg == "--memory-host")
			c.memory_nsdb.host = value();
		else if (arg == "--memory-port")
			port(c.memory_nsdb.port);
		else if (arg == "--memory-nce")
			c.memory_nsdb.nce = value();
		else if (arg == "--memory-fsns")
			read_fsns(c.memory_nsdb, value());
		else if (arg == "--admin-dn")
			c.admin_dn = value();
		else if (arg == "--admin-password-file")
			c.admin_password_file = value();
		else if (arg == "--kerberos-keytab")
			c.kerberos_keytab = value();
		else if (arg == "--kerberos-host")
			c.kerberos_host = value();
		else if (arg == "--smoke")
			c.smoke = true;
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	argv[argc] = nullptr;
	for (const nsdb_target *t : {&c.nsdb, &c.memory_nsdb})
		if (t->host.empty() || t->port == 0 || t->nce.empty() || t->fsns.empty())
			usage("every NSDB needs --host, --port, --nce and a non-empty --fsns "
			      "list (and the --memory- ones)");
	if (c.admin_dn.empty() || c.admin_password_file.empty())
		usage("--admin-dn and --admin-password-file are required");
	return c;
}

} // namespace

int main(int argc, char **argv)
{
	// The child of the memory benchmark: a fresh process of its own.
	if (argc > 1 && std::strcmp(argv[1], fedfs::bench::memory_child_flag) == 0)
		return fedfs::bench::memory_child_main(argc - 2, argv + 2);

	fedfs::bench::set_config(parse_options(argc, argv));
	if (!fedfs::bench::prepare_library()) {
		std::fprintf(stderr, "fedfs_bench: the NSDB settings cannot be stored "
				     "(FEDFS_REPOSITORY)\n");
		return 1;
	}
	fedfs::bench::register_resolution_benchmarks();
	fedfs::bench::register_cache_hit_benchmarks();
	fedfs::bench::register_update_benchmarks();
	fedfs::bench::register_encoding_benchmarks();
	fedfs::bench::register_memory_benchmarks();
	fedfs::bench::register_failover_benchmarks();
	fedfs::bench::register_kerberos_benchmarks();

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 2;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return fedfs::bench::run_failed() ? 1 : 0;
}
