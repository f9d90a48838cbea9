// SPDX-License-Identifier: MIT
#include "bench/soak/direct_ldap.h"

#include <sys/time.h>

#include <memory>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::soak {
namespace {

using nsdb::unique_ldap;
using nsdb::unique_ldap_message;

// A session bound as dn (anonymous when empty) whose every request waits
// at most timeout_ms, or none.
unique_ldap bound_session(const std::string &uri, int timeout_ms, const std::string &dn = "",
			  const std::string &password = "")
{
	LDAP *raw = nullptr;
	if (ldap_initialize(&raw, uri.c_str()) != LDAP_SUCCESS)
		return nullptr;
	unique_ldap ld(raw);
	const int version = LDAP_VERSION3;
	struct timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
	ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit);
	ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &limit);
	ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
	struct berval secret{password.size(), const_cast<char *>(password.data())};
	if (ldap_sasl_bind_s(ld.get(), dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE,
			     &secret, nullptr, nullptr, nullptr) != LDAP_SUCCESS)
		return nullptr;
	return ld;
}

} // namespace

bool server_answers(const std::string &uri, int timeout_ms)
{
	unique_ldap ld = bound_session(uri, timeout_ms);
	if (!ld)
		return false;
	struct timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	LDAPMessage *res = nullptr;
	char no_attributes[] = LDAP_NO_ATTRS;
	char *attrs[] = {no_attributes, nullptr};
	int rc = ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
				   nullptr, nullptr, &limit, 0, &res);
	unique_ldap_message owned(res);
	return rc == LDAP_SUCCESS;
}

std::optional<std::vector<std::string>> read_fsl_uuids(const std::string &uri,
							 const std::string &fsn_dn,
							 int timeout_ms)
{
	unique_ldap ld = bound_session(uri, timeout_ms);
	if (!ld)
		return std::nullopt;
	struct timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	LDAPMessage *res = nullptr;
	char uuid_attribute[] = "fedfsFslUuid";
	char *attrs[] = {uuid_attribute, nullptr};
	int rc = ldap_search_ext_s(ld.get(), fsn_dn.c_str(), LDAP_SCOPE_ONELEVEL,
				   "(objectClass=fedfsFsl)", attrs, 0, nullptr, nullptr, &limit,
				   0, &res);
	unique_ldap_message owned(res);
	if (rc != LDAP_SUCCESS)
		return std::nullopt;
	std::vector<std::string> uuids;
	for (LDAPMessage *e = ldap_first_entry(ld.get(), res); e != nullptr;
	     e = ldap_next_entry(ld.get(), e)) {
		berval **values = ldap_get_values_len(ld.get(), e, uuid_attribute);
		nsdb::unique_berval_values owned_values(values);
		if (values != nullptr && values[0] != nullptr)
			uuids.emplace_back(values[0]->bv_val, values[0]->bv_len);
	}
	return uuids;
}

int direct_add_fsl(const std::string &uri, const std::string &dn, const std::string &password,
		   const std::string &fsn_dn, const std::string &fsn_uuid,
		   const std::string &fsl_uuid, const std::string &host,
		   const std::string &path, int timeout_ms)
{
	unique_ldap ld = bound_session(uri, timeout_ms, dn, password);
	if (!ld)
		return -1;
	// The attributes the library's own builder makes.
	std::unique_ptr<LDAPMod *, decltype(&nsdb_free_attrs)> attrs(
		nsdb_create_fsl("", host.c_str(), path.c_str(), nullptr, fsn_uuid.c_str(),
				fsl_uuid.c_str()),
		nsdb_free_attrs);
	if (!attrs)
		return LDAP_NO_MEMORY;
	const std::string entry = "fedfsFslUuid=" + fsl_uuid + "," + fsn_dn;
	int rc = ldap_add_ext_s(ld.get(), entry.c_str(), attrs.get(), nullptr, nullptr);
	return rc == LDAP_ALREADY_EXISTS ? LDAP_SUCCESS : rc;
}

int direct_delete_fsl(const std::string &uri, const std::string &dn,
		      const std::string &password, const std::string &fsn_dn,
		      const std::string &fsl_uuid, int timeout_ms)
{
	unique_ldap ld = bound_session(uri, timeout_ms, dn, password);
	if (!ld)
		return -1;
	const std::string entry = "fedfsFslUuid=" + fsl_uuid + "," + fsn_dn;
	int rc = ldap_delete_ext_s(ld.get(), entry.c_str(), nullptr, nullptr);
	return rc == LDAP_NO_SUCH_OBJECT ? LDAP_SUCCESS : rc;
}

} // namespace fedfs::soak
