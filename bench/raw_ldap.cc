// SPDX-License-Identifier: MIT
#include "bench/raw_ldap.h"

#include <cstring>

namespace fedfs::bench {

char *resolution_attributes[] = {
	const_cast<char *>("fedfsFslHost"),    const_cast<char *>("fedfsNfsPath"),
	const_cast<char *>("fedfsSmbShare"),   const_cast<char *>("fedfsFslUuid"),
	const_cast<char *>("fedfsAnnotation"), const_cast<char *>("fedfsNfsURI"),
	const_cast<char *>("fedfsSmbURI"),     nullptr};

std::string resolution_filter(const std::string &fsnuuid)
{
	// UUIDs hold nothing that a filter value must escape.
	return "fedfsfsnuuid=" + fsnuuid;
}

nsdb::unique_ldap raw_connect(const std::string &host, int port, const char *dn,
			      const char *password)
{
	const std::string uri = "ldap://" + host + ":" + std::to_string(port);
	LDAP *raw = nullptr;
	if (ldap_initialize(&raw, uri.c_str()) != LDAP_SUCCESS)
		return nullptr;
	nsdb::unique_ldap ld(raw);
	int version = LDAP_VERSION3;
	ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
	berval cred{};
	if (password != nullptr) {
		cred.bv_val = const_cast<char *>(password);
		cred.bv_len = std::strlen(password);
	}
	if (ldap_sasl_bind_s(ld.get(), dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
			     nullptr) != LDAP_SUCCESS)
		return nullptr;
	return ld;
}

nsdb::unique_ldap raw_connect_tls(const std::string &host, int port, const std::string &ca_file)
{
	const std::string uri = "ldap://" + host + ":" + std::to_string(port);
	LDAP *raw = nullptr;
	if (ldap_initialize(&raw, uri.c_str()) != LDAP_SUCCESS)
		return nullptr;
	nsdb::unique_ldap ld(raw);
	int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, fresh = 0;
	ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
	if (ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str()) != LDAP_OPT_SUCCESS ||
	    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
	    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &fresh) != LDAP_OPT_SUCCESS ||
	    ldap_start_tls_s(ld.get(), nullptr, nullptr) != LDAP_SUCCESS)
		return nullptr;
	berval cred{};
	if (ldap_sasl_bind_s(ld.get(), nullptr, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
			     nullptr) != LDAP_SUCCESS)
		return nullptr;
	return ld;
}

int raw_searches_at_once(LDAP *ld, const std::vector<std::string> &bases,
			 const std::string &filter)
{
	std::vector<int> ids;
	for (const std::string &base : bases) {
		int id = 0;
		if (ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
				    resolution_attributes, 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT,
				    &id) != LDAP_SUCCESS)
			return -1;
		ids.push_back(id);
	}
	int found = -1;
	for (int id : ids) {
		LDAPMessage *raw = nullptr;
		// The type of the first message of the answer: an entry, or the
		// result when no entry came.
		if (ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &raw) <= 0)
			return -1;
		nsdb::unique_ldap_message result(raw);
		const int entries = ldap_count_entries(ld, result.get());
		if (found <= 0)
			found = entries;
	}
	return found;
}

std::vector<std::string> values_of(LDAP *ld, const std::string &base, const char *filter,
				   const char *attr)
{
	std::vector<std::string> out;
	char *attrs[] = {const_cast<char *>(attr), nullptr};
	LDAPMessage *raw = nullptr;
	const int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, filter, attrs, 0,
					 nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
	nsdb::unique_ldap_message res(raw);
	LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, res.get()) : nullptr;
	berval **values = entry != nullptr ? ldap_get_values_len(ld, entry, attr) : nullptr;
	nsdb::unique_berval_values owner(values);
	for (berval **v = values; v != nullptr && *v != nullptr; ++v)
		out.emplace_back((*v)->bv_val, (*v)->bv_len);
	return out;
}

int raw_resolution_search(LDAP *ld, const std::string &nce, const std::string &filter)
{
	LDAPMessage *raw = nullptr;
	const int rc = ldap_search_ext_s(ld, nce.c_str(), LDAP_SCOPE_SUBTREE,
					 filter.c_str(), resolution_attributes, 0,
					 nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
	nsdb::unique_ldap_message result(raw);
	if (rc != LDAP_SUCCESS)
		return -1;
	return ldap_count_entries(ld, result.get());
}

int raw_nce_discovery(LDAP *ld)
{
	char *root_attrs[] = {const_cast<char *>("namingContexts"), nullptr};
	LDAPMessage *raw = nullptr;
	int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "objectClass=*", root_attrs, 0,
				   nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
	nsdb::unique_ldap_message root(raw);
	if (rc != LDAP_SUCCESS)
		return -1;
	berval **contexts = nullptr;
	if (LDAPMessage *entry = ldap_first_entry(ld, root.get()))
		contexts = ldap_get_values_len(ld, entry, "namingContexts");
	nsdb::unique_berval_values owner(contexts);
	char *nce_attrs[] = {const_cast<char *>("fedfsNcePrefix"),
			     const_cast<char *>("fedfsNceDN"), nullptr};
	int nces = 0;
	for (berval **c = contexts; c != nullptr && *c != nullptr; ++c) {
		const std::string context((*c)->bv_val, (*c)->bv_len);
		raw = nullptr;
		rc = ldap_search_ext_s(ld, context.c_str(), LDAP_SCOPE_BASE,
				       "objectClass=fedfsNsdbContainerInfo", nce_attrs, 0, nullptr,
				       nullptr, nullptr, LDAP_NO_LIMIT, &raw);
		nsdb::unique_ldap_message found(raw);
		if (rc != LDAP_SUCCESS)
			return -1;
		nces += ldap_count_entries(ld, found.get());
	}
	return nces;
}

int raw_add(LDAP *ld, const std::string &dn, LDAPMod **attrs)
{
	return ldap_add_ext_s(ld, dn.c_str(), attrs, nullptr, nullptr);
}

} // namespace fedfs::bench
