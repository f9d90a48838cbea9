#include "nsdb/conn_info.h"

#include <cstring>
#include <memory>

#include "nsdb/ldap_handles.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

constexpr size_t host_max = conn_info_host_size - 1;

} // namespace

bool nsdb_conn_info(LDAP *ld, char *host, int *port) noexcept
{
	char *raw = nullptr;
	// A NULL session would read the library's global default URI instead.
	if (ld == nullptr)
		return false;
	if (ldap_get_option(ld, LDAP_OPT_URI, &raw) != LDAP_OPT_SUCCESS || raw == nullptr)
		return false;
	unique_ldap_string uri(raw);

	// libldap's own reading: an IPv6 literal without its brackets, a
	// percent-encoded host decoded, the port libldap names for its scheme.
	// A session that failed over to a replica names the NSDB first in a
	// list of URIs, which libldap separates with spaces.
	if (char *space = std::strchr(uri.get(), ' '))
		*space = '\0';
	LDAPURLDesc *parsed = nullptr;
	int rc = ldap_url_parse(uri.get(), &parsed);
	if (rc == LDAP_URL_ERR_MEM)
		return false;
	if (rc != LDAP_URL_SUCCESS || parsed == nullptr)
		return true;
	std::unique_ptr<LDAPURLDesc, c_release<ldap_free_urldesc>> desc(parsed);
	if (desc->lud_host != nullptr) {
		size_t len = std::strlen(desc->lud_host);
		if (len > host_max) {
			// Cut to what the buffer holds; the port is then not read.
			std::memcpy(host, desc->lud_host, host_max);
			host[host_max] = '\0';
			return true;
		}
		std::memcpy(host, desc->lud_host, len + 1);
	}
	if (desc->lud_port > 0)
		*port = desc->lud_port;
	return true;
}

} // namespace fedfs::nsdb
