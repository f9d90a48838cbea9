#include "bench/memory_child.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/bench_config.h"
#include "bench/library_setup.h"
#include "bench/raw_ldap.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"

namespace fedfs::bench {

namespace {

// A "Vm...:  1234 kB" line of /proc/self/status, in KiB; -1 when absent.
long status_kib(const char *field)
{
	std::ifstream status("/proc/self/status");
	const std::size_t n = std::strlen(field);
	for (std::string line; std::getline(status, line);)
		if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
			return std::strtol(line.c_str() + n + 1, nullptr, 10);
	return -1;
}

// Tells on standard error why the first few FSNs that did not resolve
// failed.
void report_failure(const std::string &fsn, int rc, int count)
{
	static int reported = 0;
	if (reported++ < 3)
		std::fprintf(stderr,
			     "fedfs_bench: memory child: %s gave result %d (%s) and %d records\n",
			     fsn.c_str(), rc, ldap_err2string(rc), count);
}

// Resolves each FSN once; returns how many resolved to their two FSLs.
long resolve_with_library(const std::string &host, int port,
			  const std::vector<std::string> &fsns)
{
	LDAP *raw = nullptr;
	if (nsdb_connect_ext(host.c_str(), port, nullptr, nullptr, &raw) != 0)
		return -1;
	nsdb::unique_ldap ld(raw);
	timeval timeout{30, 0};
	long resolved = 0;
	for (const std::string &fsn : fsns) {
		int count = 0;
		nsdb_entry **out = nullptr;
		const int rc = nsdb_lookup_ext(ld.get(), &timeout, fsn.c_str(), 0, &count, &out);
		nsdb_free(count, out);
		if (rc == 0 && count == 2)
			++resolved;
		else
			report_failure(fsn, rc, count);
	}
	return resolved;
}

long resolve_raw(const std::string &host, int port, const std::string &nce,
		 const std::vector<std::string> &fsns)
{
	nsdb::unique_ldap ld = raw_connect(host, port);
	if (ld == nullptr)
		return -1;
	long resolved = 0;
	for (const std::string &fsn : fsns) {
		const int entries = raw_resolution_search(ld.get(), nce, resolution_filter(fsn));
		if (entries == 3)
			++resolved;
		else
			report_failure(fsn, entries < 0 ? LDAP_OTHER : 0, entries);
	}
	return resolved;
}

} // namespace

int memory_child_main(int argc, char **argv)
{
	if (argc != 5) {
		std::fprintf(stderr, "usage: fedfs_bench %s library|raw HOST PORT NCE FSN_FILE\n",
			     memory_child_flag);
		return 2;
	}
	const std::string mode = argv[0], host = argv[1], nce = argv[3];
	const int port = std::atoi(argv[2]);
	const bool library = mode == "library";
	const std::vector<std::string> fsns = read_fsn_list(argv[4]);
	send_library_log_to_stderr();

	const auto start = std::chrono::steady_clock::now();
	const long resolved = library ? resolve_with_library(host, port, fsns)
				      : resolve_raw(host, port, nce, fsns);
	const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
	// The peak first: counting the entries allocates.
	const long peak_kib = status_kib("VmHWM");
	const std::size_t entries = library ? nsdb::lookup_cache_contents().size() : 0;

	std::printf("peak_kib %ld\nresolved %ld\nentries %zu\nseconds %.3f\n", peak_kib,
		    resolved, entries, seconds.count());
	return resolved < 0 ? 1 : 0;
}

} // namespace fedfs::bench
