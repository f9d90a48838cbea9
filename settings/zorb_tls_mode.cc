// SPDX-License-Identifier: MIT
// Reading and writing how an NSDB with the security type FEDFS_SEC_TLS is
// reached: by its port (ldaps on 636, StartTLS elsewhere), or ldaps on any
// port (a server that speaks TLS from the first byte, as on 1636).
#include <fedfs.h>

#include <string_view>

#include "platform/boundary.h"
#include "settings/nsdb_extension.h"
#include "settings/nsdb_extension_group.h"

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

int fedfs_zorb_tls_mode_lookup(const char *host, int port, int *mode)
{
	if (host == nullptr || mode == nullptr)
		return -1;
	return at_boundary(-1, -1, [&] {
		extension_record record;
		if (int found = read_nsdb_extension("the TLS mode", host, port, record); found != 0)
			return found;
		*mode = record.ldaps_on_any_port() ? FEDFS_TLS_LDAPS : FEDFS_TLS_BY_PORT;
		return 0;
	});
}

int fedfs_zorb_tls_mode_update(const char *host, int port, int mode)
{
	if (host == nullptr || (mode != FEDFS_TLS_BY_PORT && mode != FEDFS_TLS_LDAPS))
		return -1;
	return at_boundary(-1, -1, [&] {
		// "" is the stored "by the port".
		const property_write properties[] = {string_property(
			tls_mode_property, mode == FEDFS_TLS_LDAPS ? ldaps_mode : std::string_view())};
		return write_nsdb_properties("fedfs_zorb_tls_mode_update", "the TLS mode", host,
					     port, properties)
			       ? 0
			       : -1;
	});
}

} // extern "C"
