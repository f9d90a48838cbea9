// SPDX-License-Identifier: MIT
// The soak run's own view of one server, read straight over LDAP with
// libldap (no call of the library under test, so no cache of this
// process is flushed), and the updates of another client made the same
// way; each request within a short time limit, so that a stopped server
// costs it little.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fedfs::soak {

// True when the server at uri answers an anonymous bind and a search of
// its root entry within timeout_ms.
bool server_answers(const std::string &uri, int timeout_ms);

// The FSL UUIDs held below the FSN entry fsn_dn, or nothing when the
// server did not answer in time.
std::optional<std::vector<std::string>> read_fsl_uuids(const std::string &uri,
							 const std::string &fsn_dn,
							 int timeout_ms);

// Adds the FSL fsl_uuid (at host:path) below the FSN entry fsn_dn, bound
// as dn with password; LDAP_SUCCESS also when it is there already, else
// the LDAP result (-1 when the server did not answer in time).
int direct_add_fsl(const std::string &uri, const std::string &dn, const std::string &password,
		   const std::string &fsn_dn, const std::string &fsn_uuid,
		   const std::string &fsl_uuid, const std::string &host,
		   const std::string &path, int timeout_ms);
// Deletes it; LDAP_SUCCESS also when it is gone already.
int direct_delete_fsl(const std::string &uri, const std::string &dn,
		      const std::string &password, const std::string &fsn_dn,
		      const std::string &fsl_uuid, int timeout_ms);

} // namespace fedfs::soak
