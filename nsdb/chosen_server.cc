// SPDX-License-Identifier: MIT
#include "nsdb/chosen_server.h"

#include <cstdlib>
#include <optional>

#include <strings.h>
#include <syslog.h>

#include "platform/log.h"

namespace fedfs::nsdb {

bool keep_chosen_server(std::vector<settings::server_address> &servers)
{
	const char *text = secure_getenv(chosen_server_variable);
	if (text == nullptr || *text == '\0' || servers.empty())
		return true;
	const settings::server_address own = servers.front();
	const std::optional<settings::server_address> chosen =
		settings::parse_replica(text, own.port);
	if (chosen) {
		for (const settings::server_address &s : servers) {
			// Host names compare as DNS names do, without regard to case.
			if (s.port == chosen->port && strcasecmp(s.host.c_str(), chosen->host.c_str()) == 0) {
				const settings::server_address kept = s;
				servers.assign(1, kept);
				return true;
			}
		}
	}
	// Only the parsed form is logged: it holds the characters of host
	// names and addresses alone.
	if (chosen)
		platform::log_message(LOG_ERR,
				      "nsdb_connect: %s names %s:%d, which is not a server of the "
				      "NSDB %s:%d (its own host or a stored replica); no server is "
				      "tried\n",
				      chosen_server_variable, chosen->host.c_str(), chosen->port,
				      own.host.c_str(), own.port);
	else
		platform::log_message(LOG_ERR,
				      "nsdb_connect: %s is not HOST[:PORT]; no server of the NSDB "
				      "%s:%d is tried\n",
				      chosen_server_variable, own.host.c_str(), own.port);
	return false;
}

} // namespace fedfs::nsdb
