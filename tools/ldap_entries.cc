// SPDX-License-Identifier: MIT
#include "ldap_entries.h"

#include <cctype>
#include <memory>
#include <new>

#include <strings.h>

#include "owned.h"

namespace fedfs::tool {
namespace {

std::string lower(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return text;
}

// The values of one attribute of entry.
void read_values(LDAP *ld, LDAPMessage *entry, char *name, std::vector<std::string> &out)
{
	struct berval **values = ldap_get_values_len(ld, entry, name);
	for (size_t i = 0; values != nullptr && values[i] != nullptr; ++i)
		out.emplace_back(values[i]->bv_val, values[i]->bv_len);
	ldap_value_free_len(values);
}

} // namespace

const std::vector<std::string> &ldap_entry::operator[](const std::string &name) const
{
	static const std::vector<std::string> none;
	auto it = values.find(lower(name));
	return it == values.end() ? none : it->second;
}

bool ldap_entry::holds(const std::string &name, const std::string &value) const
{
	for (const auto &v : (*this)[name])
		if (strcasecmp(v.c_str(), value.c_str()) == 0)
			return true;
	return false;
}

int search_entries(LDAP *ld, const std::string &base, int scope, const std::string &filter,
		   const std::vector<std::string> &attrs, const struct timeval *timeout,
		   std::vector<ldap_entry> &out, int size_limit)
{
	std::vector<std::string> names(attrs);
	std::vector<char *> list;
	for (auto &n : names)
		list.push_back(n.data());
	list.push_back(nullptr);
	LDAPMessage *result = nullptr;
	int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), list.data(), 0, nullptr,
				   nullptr, const_cast<struct timeval *>(timeout), size_limit,
				   &result);
	owned_message owned(result);
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	for (LDAPMessage *e = ldap_first_entry(ld, result); e != nullptr;
	     e = ldap_next_entry(ld, e)) {
		ldap_entry entry;
		if (char *dn = ldap_get_dn(ld, e)) {
			entry.dn = dn;
			ldap_memfree(dn);
		}
		BerElement *ber = nullptr;
		for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
		     a = ldap_next_attribute(ld, e, ber)) {
			read_values(ld, e, a, entry.values[lower(a)]);
			ldap_memfree(a);
		}
		if (ber != nullptr)
			ber_free(ber, 0);
		out.push_back(std::move(entry));
	}
	return rc;
}

int read_entry(LDAP *ld, const std::string &dn, const std::vector<std::string> &attrs,
	       const struct timeval *timeout, ldap_entry &out)
{
	std::vector<ldap_entry> found;
	int rc = search_entries(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, timeout, found);
	if (rc == LDAP_SUCCESS && found.empty())
		return LDAP_NO_SUCH_OBJECT;
	if (rc == LDAP_SUCCESS)
		out = std::move(found.front());
	return rc;
}

} // namespace fedfs::tool
