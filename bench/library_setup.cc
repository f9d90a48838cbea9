// SPDX-License-Identifier: MIT
// Gets the library ready the way an administrator would have: the settings
// of every address of the NSDB stored (plain LDAP, the NCE, no stored
// credentials) and loopback off, so that every connection reads a complete
// credential group and logs nothing.
#include "bench/library_setup.h"

#include "bench/bench_config.h"
#include "fedfs.h"

namespace fedfs::bench {

int store_nsdb_settings(const std::string &host, int port, const std::string &nce)
{
	std::string nce_text = nce;
	char empty[] = "";
	char sectype[] = "FEDFS_SEC_NONE";
	nsdb_info_t info{};
	info.binddn = empty;
	info.nce = nce_text.data();
	info.sectype = sectype;
	return fedfs_zorb_update(host.c_str(), port, &info);
}

int flushed_lookup(const char *host, int port, const std::string &fsn)
{
	nsdb_lookup_flush(host, port, fsn.c_str());
	nsdb_entry **out = nullptr;
	const int n = nsdb_lookup(host, port, fsn.c_str(), 0, &out);
	if (n > 0)
		nsdb_free(n, out);
	return n;
}

bool prepare_library()
{
	if (fedfs_set_loopback(B_FALSE) != 0)
		return false;
	const nsdb_target &nsdb = config().nsdb;
	for (const std::string &host : nsdb.hosts)
		if (store_nsdb_settings(host, nsdb.port, nsdb.nce) != 0)
			return false;
	return true;
}

} // namespace fedfs::bench
