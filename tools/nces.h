// SPDX-License-Identifier: MIT
// The NCEs of an NSDB as the subcommands use them: the list it publishes,
// a published value discovery cannot read, the NCE a subcommand works
// below when none is given, and whether an FSN is there.
#pragma once

#include <string>
#include <vector>

#include <fedfs.h>

#include "session.h"

namespace fedfs::tool {

// The NCEs an NSDB publishes, released with free_nces when it goes.
struct nce_list {
	nce_list() = default;
	~nce_list();
	nce_list(const nce_list &) = delete;
	nce_list &operator=(const nce_list &) = delete;
	int count = 0;
	nce_entry **entries = nullptr;
};

// Lists them through list_nces_ext on the session; NCEs that came before a
// naming context failed still count.  A published value that discovery
// cannot read (see misspelled_nce) is a failure that names it.
void list_nsdb_nces(const kept_session &session, nce_list &out);

// Discovery finds the naming context inside a fedfsNceDN value by its text
// as the root entry spells it, and gives up (LDAP_NO_MEMORY) on a value
// that spells it otherwise ("ou=fedfs,O=EXAMPLE" below "o=example").  The
// first such value, told as the reason of a failure, or "" for none.
std::string misspelled_nce(const kept_session &session);

// The NCE a subcommand works below, and where it came from.
struct chosen_nce {
	std::string dn;
	enum { given, stored, published } source;
	// "the NCE stored for the NSDB ...", "the first NCE ... publishes", or
	// "" for one given: for the output, which says which it used.
	std::string origin;
};

// For JSON: "option", "settings" or "nsdb".
const char *nce_source_name(const chosen_nce &chosen);

// given when it is not empty; else the NCE stored in the NSDB's settings
// (what its administrator chose); else the first NCE the NSDB publishes.
// Neither is a failure that names option as the way out.
chosen_nce choose_nce(const kept_session &session, const std::string &given,
		      const char *option);

// Where FSN entries are looked for: the NCEs the NSDB publishes, else the
// stored one (a failure when there is neither).
std::vector<std::string> fsn_search_bases(const kept_session &session);

// Whether an FSN entry with the UUID lies below one of fsn_search_bases().
bool fsn_exists(const kept_session &session, const std::string &fsnuuid);

} // namespace fedfs::tool
