// Gets the library ready the way an administrator would have: the settings
// of both NSDBs stored (plain LDAP, the NCE, no stored credentials) and
// loopback off, so that every connection reads a complete credential group
// and logs nothing.  What the library logs anyway goes to standard error.
#include "bench/library_setup.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "bench/bench_config.h"
#include "fedfs.h"
#include "platform/log.h"

namespace fedfs::bench {

namespace {

constinit std::atomic<long> log_lines{0};

// Shows the first few lines: one failure is worth seeing, a thousand
// copies of it are not.
void show_log_line(int priority, const char *text)
{
	if (log_lines.fetch_add(1) < 5)
		std::fprintf(stderr, "fedfs_bench: library log (priority %d): %s", priority,
			     text);
}

bool store_settings(const nsdb_target &nsdb)
{
	std::string nce = nsdb.nce;
	char empty[] = "";
	char sectype[] = "FEDFS_SEC_NONE";
	nsdb_info_t info{};
	info.binddn = empty;
	info.nce = nce.data();
	info.sectype = sectype;
	return fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, &info) == 0;
}

} // namespace

void send_library_log_to_stderr() { platform::set_log_sink(show_log_line); }

bool prepare_library()
{
	send_library_log_to_stderr();
	const bool loopback_off = fedfs_set_loopback(B_FALSE) == 0;
	return loopback_off && store_settings(config().nsdb) &&
	       store_settings(config().memory_nsdb);
}

long library_log_lines() { return log_lines.load(); }

} // namespace fedfs::bench
