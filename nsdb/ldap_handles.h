// SPDX-License-Identifier: MIT
// Owning handles for the OpenLDAP resources the NSDB client uses.
#pragma once

#include <memory>

#include <lber.h>
#include <ldap.h>

#include "platform/c_handles.h"

namespace fedfs::nsdb {

inline void unbind_session(LDAP *ld) noexcept
{
	ldap_unbind_ext_s(ld, nullptr, nullptr);
}
inline void free_ber_cursor(BerElement *ber) noexcept { ber_free(ber, 0); }
inline void free_ldap_memory(char *p) noexcept { ldap_memfree(p); }

using unique_ldap = std::unique_ptr<LDAP, c_release<unbind_session>>;
using unique_ldap_message =
	std::unique_ptr<LDAPMessage, c_release<ldap_msgfree>>;
using unique_ber_cursor = std::unique_ptr<BerElement, c_release<free_ber_cursor>>;
using unique_ldap_string = std::unique_ptr<char, c_release<free_ldap_memory>>;
using unique_berval_values =
	std::unique_ptr<struct berval *, c_release<ldap_value_free_len>>;

} // namespace fedfs::nsdb
