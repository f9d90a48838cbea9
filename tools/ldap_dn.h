// SPDX-License-Identifier: MIT
// Distinguished names as libldap parses them, never as text to be cut or
// pasted: a value may hold an escaped comma, and an attribute type may be
// spelled in any case.
#pragma once

#include <string>
#include <string_view>

#include <ldap.h>

namespace fedfs::tool {

// A DN split into its RDNs (the leftmost first).
class parsed_dn {
public:
	parsed_dn() = default;
	~parsed_dn();
	parsed_dn(parsed_dn &&other) noexcept;
	parsed_dn &operator=(parsed_dn &&other) noexcept;
	parsed_dn(const parsed_dn &) = delete;
	parsed_dn &operator=(const parsed_dn &) = delete;

	// The DN of text, or none (valid() false) when text is no LDAPv3 DN.
	static parsed_dn parse(std::string_view text);

	bool valid() const { return valid_; }
	// The number of RDNs; 0 for the empty DN.
	size_t size() const;
	LDAPRDN rdn(size_t i) const { return dn_[i]; }

	// The first count RDNs as a DN string, escaped as RFC 4514 wants.
	std::string leading(size_t count) const;

private:
	LDAPDN dn_ = nullptr;
	bool valid_ = false;
};

// The DN of text; a usage_error naming what when it is none or empty.
parsed_dn parse_given_dn(const std::string &text, const std::string &what);

// Whether two RDNs name the same entry: the same attribute types (in any
// case) with the same values, compared without regard to ASCII case as
// the naming attributes (o, ou, dc, cn) compare them.
bool same_rdn(LDAPRDN a, LDAPRDN b);

// How many RDNs dn has in front of base when it is base or lies below it,
// else -1.
long rdns_in_front(const parsed_dn &dn, const parsed_dn &base);

// Whether the two texts are DNs of the same entry.
bool same_dn(std::string_view a, std::string_view b);

} // namespace fedfs::tool
