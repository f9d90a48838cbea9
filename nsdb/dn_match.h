// SPDX-License-Identifier: MIT
// Where a naming context lies inside a DN, compared as LDAP compares DNs:
// RDN by RDN, attribute types without regard to case, values after the
// normalisation of caseIgnoreMatch (RFC 4518: leading and trailing spaces
// dropped, inner runs of spaces one space, letters in one case), the
// values of a multi-valued RDN in any order, escapes decoded.  So NCE
// discovery finds "o=Example" in "ou=fedfs,O=EXAMPLE".
//
// Without the server's schema every value counts as caseIgnore, which the
// naming attributes of the directories an NSDB lives in (o, ou, dc, c, l,
// cn) are, and an attribute named by its OID is not its name.  Only ASCII
// letters fold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fedfs::nsdb {

// The text of dn in front of the RDN separator that precedes context, in
// dn's own spelling: "" when dn is the context; the context as dn's last
// RDNs where it is there, else at its first place among dn's RDNs.
// Nothing when context is nowhere in dn, or dn is no DN.  Throws
// std::bad_alloc.
std::optional<std::string> prefix_before_context(std::string_view dn, std::string_view context);

} // namespace fedfs::nsdb
