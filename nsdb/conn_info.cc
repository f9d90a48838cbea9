#include "nsdb/conn_info.h"

#include <cstring>

#include "nsdb/ldap_handles.h"

namespace fedfs::nsdb {
namespace {

constexpr size_t host_max = conn_info_host_size - 1;

// The decimal number at the start of text, when there is one that fits an
// int.
bool read_port(const char *text, int *port) noexcept
{
	long value = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; ++p) {
		value = value * 10 + (*p - '0');
		if (value > 2147483647L)
			return false;
	}
	if (p == text)
		return false;
	*port = static_cast<int>(value);
	return true;
}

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

	const char *start = std::strstr(uri.get(), "://");
	if (start == nullptr)
		return true;
	start += 3;
	const char *colon = std::strchr(start, ':');
	size_t len = colon != nullptr ? static_cast<size_t>(colon - start) : std::strlen(start);
	if (len > host_max) {
		// Cut to what the buffer holds; the port is then not read.
		std::memcpy(host, start, host_max);
		host[host_max] = '\0';
		return true;
	}
	std::memcpy(host, start, len);
	host[len] = '\0';
	if (colon != nullptr)
		(void)read_port(colon + 1, port);
	return true;
}

} // namespace fedfs::nsdb
