// Synchronous searches and the walk over their entries and attributes, in
// the order the server sent them, shared by the NSDB queries.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include <strings.h>

#include <lber.h>
#include <ldap.h>

#include "nsdb/ldap_handles.h"

namespace fedfs::nsdb {

// One synchronous search with the session's own time and size limits: no
// timeout and a size limit of -1 make the request carry the session's
// LDAP_OPT_TIMELIMIT and LDAP_OPT_SIZELIMIT (LDAP_NO_LIMIT would override
// the latter), and LDAP_OPT_TIMEOUT bounds the wait.  Whatever result the
// server sent comes back in res, also with a non-zero code
// (sizeLimitExceeded brings the entries that came).  filter may be NULL for
// every entry.  Returns the LDAP result code.
inline int search(LDAP *ld, const char *base, int scope, const char *filter,
		  const char *const *attrs, unique_ldap_message &res)
{
	constexpr int session_size_limit = -1;
	LDAPMessage *raw = nullptr;
	int rc = ldap_search_ext_s(ld, base, scope, filter,
				   const_cast<char **>(attrs), 0, nullptr, nullptr,
				   nullptr, session_size_limit, &raw);
	res.reset(raw);
	return rc;
}

// libldap answers NULL both for "nothing there" (an entry without
// attributes) and for a failure to decode; liblber's error number tells the
// exhausted memory among the failures.  Such a NULL must not pass for
// "nothing there": the caller would hand out (and cache) a partial result
// as a success.
inline void clear_ber_error() noexcept
{
	ber_errno = LBER_ERROR_NONE;
}

inline void throw_if_out_of_memory()
{
	if (ber_errno == LBER_ERROR_MEMORY)
		throw std::bad_alloc();
}

template <class Fn>
void for_each_entry(LDAP *ld, LDAPMessage *res, Fn &&fn)
{
	for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr;
	     e = ldap_next_entry(ld, e))
		fn(e);
}

// Calls fn(name, values) for each attribute of entry, values as the NULL-
// terminated berval array the server sent.  An attribute whose values
// cannot be read ends the walk of the entry.  Throws std::bad_alloc when
// memory runs out on the way.
template <class Fn>
void for_each_attribute(LDAP *ld, LDAPMessage *entry, Fn &&fn)
{
	BerElement *raw = nullptr;
	clear_ber_error();
	unique_ldap_string name(ldap_first_attribute(ld, entry, &raw));
	unique_ber_cursor cursor(raw);
	while (name) {
		clear_ber_error();
		unique_berval_values values(ldap_get_values_len(ld, entry, name.get()));
		if (!values) {
			throw_if_out_of_memory();
			return;
		}
		fn(std::string_view(name.get()), values.get());
		clear_ber_error();
		name.reset(ldap_next_attribute(ld, entry, cursor.get()));
	}
	throw_if_out_of_memory();
}

// Attribute names are compared without regard to case.
inline bool same_attribute(std::string_view a, std::string_view b) noexcept
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A value's text; a value holding a NUL byte is cut there, as a C string
// would be.
inline std::string value_text(const berval *v)
{
	std::string_view bytes(v->bv_val, v->bv_len);
	return std::string(bytes.substr(0, bytes.find('\0')));
}

} // namespace fedfs::nsdb
