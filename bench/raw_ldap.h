// SPDX-License-Identifier: MIT
// The baselines: what a program would call on libldap itself to do what
// the library does, with the same requests on the wire.
#pragma once

#include <ldap.h>

#include <string>

#include "nsdb/ldap_handles.h"

namespace fedfs::bench {

// The attributes a resolution asks for, in its order.
extern char *resolution_attributes[];

// The filter a resolution searches below the NCE with.
std::string resolution_filter(const std::string &fsnuuid);

// ldap_initialize, protocol version 3 and a simple bind (anonymous when dn
// is NULL).  NULL when any step fails.
nsdb::unique_ldap raw_connect(const std::string &host, int port,
			      const char *dn = nullptr, const char *password = nullptr);

// The subtree search of a resolution: the number of entries returned, or
// -1 when the search fails.
int raw_resolution_search(LDAP *ld, const std::string &nce,
			  const std::string &filter);

// NCE discovery as the library makes it: the root entry's namingContexts,
// then a base search of each context for its NCEs.  The number of NCEs
// found, or -1 when a search fails.
int raw_nce_discovery(LDAP *ld);

// One add request; its LDAP result code.
int raw_add(LDAP *ld, const std::string &dn, LDAPMod **attrs);

} // namespace fedfs::bench
