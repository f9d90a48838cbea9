// SPDX-License-Identifier: MIT
// The baselines: what a program would call on libldap itself to do what
// the library does, with the same requests on the wire.
#pragma once

#include <ldap.h>

#include <string>
#include <vector>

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

// The same after StartTLS, the server's certificate verified with ca_file
// (host must be a name the certificate holds).
nsdb::unique_ldap raw_connect_tls(const std::string &host, int port, const std::string &ca_file);

// The subtree search of a resolution: the number of entries returned, or
// -1 when the search fails.
int raw_resolution_search(LDAP *ld, const std::string &nce,
			  const std::string &filter);

// NCE discovery as the library makes it: the root entry's namingContexts,
// then a base search of each context for its NCEs.  The number of NCEs
// found, or -1 when a search fails.
int raw_nce_discovery(LDAP *ld);

// The subtree search of a resolution below each of bases, all sent at
// once and their answers taken afterwards: the entries of the first base
// in order that has any, or -1 when a search fails.
int raw_searches_at_once(LDAP *ld, const std::vector<std::string> &bases,
			 const std::string &filter);

// The values of attr of the entry at base (scope base, filter), in the
// server's order; none when the search fails.
std::vector<std::string> values_of(LDAP *ld, const std::string &base, const char *filter,
				   const char *attr);

// One add request; its LDAP result code.
int raw_add(LDAP *ld, const std::string &dn, LDAPMod **attrs);

} // namespace fedfs::bench
