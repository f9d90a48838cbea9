// SPDX-License-Identifier: MIT
// Entries read with libldap on the command's session, where no library
// function reads them: the root entry, a naming context's entry, the
// subschema entry, a server's configuration.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <ldap.h>

namespace fedfs::tool {

// One entry: its DN and its values by attribute name in lower case (389
// Directory Server spells names as the request did, OpenLDAP as its
// schema does).
struct ldap_entry {
	std::string dn;
	std::map<std::string, std::vector<std::string>> values;

	// The values of name (any case); empty when the entry has none.
	const std::vector<std::string> &operator[](const std::string &name) const;
	// Whether name holds value, compared without regard to ASCII case.
	bool holds(const std::string &name, const std::string &value) const;
};

// Searches and hands out the entries found; returns the LDAP result (a
// size limit still hands out what came).  timeout may be NULL.
int search_entries(LDAP *ld, const std::string &base, int scope, const std::string &filter,
		   const std::vector<std::string> &attrs, const struct timeval *timeout,
		   std::vector<ldap_entry> &out, int size_limit = 0);

// A base search of dn: 0 with the entry, 32 when there is none, or the
// LDAP result of a failed search.
int read_entry(LDAP *ld, const std::string &dn, const std::vector<std::string> &attrs,
	       const struct timeval *timeout, ldap_entry &out);

} // namespace fedfs::tool
