// SPDX-License-Identifier: MIT
#include "nsdb/failover.h"

#include <algorithm>
#include <optional>
#include <string>

#include <syslog.h>

#include "nsdb/chosen_server.h"
#include "nsdb/connect_attempt.h"
#include "nsdb/connect_uri.h"
#include "nsdb/staggered_connect.h"
#include "nsdb/unreachable_servers.h"
#include "platform/log.h"

namespace fedfs::nsdb {

std::vector<settings::server_address> servers_of(const char *conn_host, int port,
						 bool loopback, const stored_settings &s)
{
	std::vector<settings::server_address> servers{{conn_host, port}};
	if (loopback)
		return servers;
	for (const std::string &text : s.extension.replicas) {
		if (std::optional<settings::server_address> replica =
			    settings::parse_replica(text, port))
			servers.push_back(std::move(*replica));
		else
			platform::log_message(LOG_WARNING,
					      "nsdb_connect: the stored replica \"%s\" of %s:%d is "
					      "not HOST[:PORT]; it is not tried\n",
					      text.c_str(), conn_host, port);
	}
	return servers;
}

bool same_server(const settings::server_address &a, const settings::server_address &b)
{
	return a.port == b.port && a.host == b.host;
}

void try_answering_servers_first(std::vector<settings::server_address> &servers)
{
	auto down = std::stable_partition(servers.begin(), servers.end(), [](const auto &s) {
		return !unreachable_lately(s.host, s.port);
	});
	for (auto s = down; s != servers.end(); ++s)
		platform::log_message(LOG_INFO,
				      "nsdb_connect: %s:%d could not be reached lately; it is "
				      "tried after the other servers of the NSDB\n",
				      s->host.c_str(), s->port);
}

attempt_result connect_in_order(std::vector<settings::server_address> servers,
				const stored_settings &settings, const char *binddn,
				const char *bindpw, unique_ldap &out)
{
	const settings::server_address own = servers.front();
	if (!keep_chosen_server(servers))
		return attempt_result::final(LDAP_PARAM_ERROR);
	if (servers.size() == 1) {
		attempt_result result =
			connect_server(servers.front(), settings, binddn, bindpw, false, out);
		if (result.succeeded() && !same_server(servers.front(), own))
			name_nsdb_first(out.get(), own, servers.front(), settings);
		return result;
	}
	try_answering_servers_first(servers);
	const settings::server_address *answered = nullptr;
	attempt_result result =
		connect_staggered(own, servers, settings, binddn, bindpw, out, answered);
	if (result.succeeded() && answered != nullptr && !same_server(*answered, own))
		name_nsdb_first(out.get(), own, *answered, settings);
	return result;
}

} // namespace fedfs::nsdb
