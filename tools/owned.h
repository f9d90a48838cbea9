// SPDX-License-Identifier: MIT
// Owning handles for what the library hands out as plain malloc'ed strings
// and settings records, and for libldap's results.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fedfs.h>

namespace fedfs::tool {

struct free_text {
	void operator()(char *p) const noexcept { std::free(p); }
};
using owned_text = std::unique_ptr<char, free_text>;

// A string the library made, as a value; NULL (no memory) is bad_alloc.
inline std::string take(char *text)
{
	owned_text owned(text);
	if (!owned)
		throw std::bad_alloc();
	return owned.get();
}

// Stored settings; the password is wiped before the record is released.
struct release_info {
	void operator()(nsdb_info_t *info) const noexcept
	{
		if (info->bindpw != nullptr)
			explicit_bzero(info->bindpw, std::strlen(info->bindpw));
		fedfs_zorb_lookup_free(info);
	}
};
using owned_info = std::unique_ptr<nsdb_info_t, release_info>;

// The further settings of an NSDB (replicas, SASL mechanism, ...).
struct release_ext_info {
	void operator()(nsdb_ext_info_t *info) const noexcept { fedfs_zorb_ext_free(info); }
};
using owned_ext_info = std::unique_ptr<nsdb_ext_info_t, release_ext_info>;

// A result of a libldap search on the command's session.
struct release_message {
	void operator()(LDAPMessage *m) const noexcept { ldap_msgfree(m); }
};
using owned_message = std::unique_ptr<LDAPMessage, release_message>;

} // namespace fedfs::tool
