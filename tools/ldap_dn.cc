// SPDX-License-Identifier: MIT
#include "ldap_dn.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "tool.h"

namespace fedfs::tool {

parsed_dn::~parsed_dn()
{
	if (dn_ != nullptr)
		ldap_dnfree(dn_);
}

parsed_dn::parsed_dn(parsed_dn &&other) noexcept
	: dn_(std::exchange(other.dn_, nullptr)), valid_(other.valid_)
{
}

parsed_dn &parsed_dn::operator=(parsed_dn &&other) noexcept
{
	if (this != &other) {
		if (dn_ != nullptr)
			ldap_dnfree(dn_);
		dn_ = std::exchange(other.dn_, nullptr);
		valid_ = other.valid_;
	}
	return *this;
}

parsed_dn parsed_dn::parse(std::string_view text)
{
	parsed_dn dn;
	const std::string copy(text);
	if (copy.size() != std::string(copy.c_str()).size())
		return dn; // a NUL inside
	int rc = ldap_str2dn(copy.c_str(), &dn.dn_, LDAP_DN_FORMAT_LDAPV3);
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	dn.valid_ = rc == LDAP_SUCCESS;
	return dn;
}

size_t parsed_dn::size() const
{
	size_t n = 0;
	while (dn_ != nullptr && dn_[n] != nullptr)
		++n;
	return n;
}

std::string parsed_dn::leading(size_t count) const
{
	std::vector<LDAPRDN> rdns(dn_, dn_ + count);
	rdns.push_back(nullptr);
	char *text = nullptr;
	int rc = ldap_dn2str(rdns.data(), &text, LDAP_DN_FORMAT_LDAPV3);
	if (rc != LDAP_SUCCESS || text == nullptr)
		throw std::bad_alloc();
	std::string out = text;
	ldap_memfree(text);
	return out;
}

parsed_dn parse_given_dn(const std::string &text, const std::string &what)
{
	parsed_dn dn = parsed_dn::parse(text);
	if (!dn.valid())
		throw usage_error(what + " \"" + text + "\" is no DN (RFC 4514: e.g. ou=fedfs,o=example)");
	if (dn.size() == 0)
		throw usage_error(what + " is empty: name an entry, e.g. ou=fedfs,o=example");
	return dn;
}

namespace {

bool same_text(const struct berval &a, const struct berval &b)
{
	return a.bv_len == b.bv_len &&
	       (a.bv_len == 0 || strncasecmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

bool same_ava(const LDAPAVA *a, const LDAPAVA *b)
{
	return same_text(a->la_attr, b->la_attr) && same_text(a->la_value, b->la_value);
}

} // namespace

bool same_rdn(LDAPRDN a, LDAPRDN b)
{
	size_t na = 0, nb = 0;
	while (a[na] != nullptr)
		++na;
	while (b[nb] != nullptr)
		++nb;
	if (na != nb)
		return false;
	// A multi-valued RDN names the same entry in any order of its parts.
	for (size_t i = 0; i < na; ++i) {
		bool found = false;
		for (size_t k = 0; k < nb && !found; ++k)
			found = same_ava(a[i], b[k]);
		if (!found)
			return false;
	}
	return true;
}

long rdns_in_front(const parsed_dn &dn, const parsed_dn &base)
{
	const size_t n = dn.size(), m = base.size();
	if (m > n)
		return -1;
	for (size_t i = 0; i < m; ++i)
		if (!same_rdn(dn.rdn(n - m + i), base.rdn(i)))
			return -1;
	return static_cast<long>(n - m);
}

bool same_dn(std::string_view a, std::string_view b)
{
	parsed_dn x = parsed_dn::parse(a), y = parsed_dn::parse(b);
	return x.valid() && y.valid() && x.size() == y.size() && rdns_in_front(x, y) == 0;
}

} // namespace fedfs::tool
