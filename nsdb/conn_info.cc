// SPDX-License-Identifier: MIT
#include "nsdb/conn_info.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "nsdb/ldap_handles.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

constexpr size_t host_max = conn_info_host_size - 1;

// Copies a host, cut to what the buffer holds; false when it was cut (the
// port is then not read).
bool put_host(std::string_view found, char *host) noexcept
{
	const bool fits = found.size() <= host_max;
	const size_t len = fits ? found.size() : host_max;
	std::memcpy(host, found.data(), len);
	host[len] = '\0';
	return fits;
}

bool is_name_character(char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '.' || c == '-' || c == '_';
}

bool is_address_character(char c) noexcept
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
	       c == ':' || c == '.';
}

template <class Allowed>
bool all_of(std::string_view text, Allowed allowed) noexcept
{
	for (char c : text)
		if (!allowed(c))
			return false;
	return true;
}

// A port of one to five digits from 1 to 65535; 0 otherwise (libldap's
// parser reads 0 as the scheme's default, which the plain form never
// needs).
int plain_port(std::string_view digits) noexcept
{
	if (digits.empty() || digits.size() > 5)
		return 0;
	int value = 0;
	for (char c : digits) {
		if (c < '0' || c > '9')
			return 0;
		value = value * 10 + (c - '0');
	}
	return value <= 65535 ? value : 0;
}

// The plain form, read as libldap's parser reads it: no percent sign, so
// nothing to decode; a name without ':', or an address in brackets; an
// explicit port; nothing after it.  False when the text has another form.
bool read_plain(std::string_view uri, char *host, int *port) noexcept
{
	std::string_view rest;
	if (uri.starts_with("ldap://"))
		rest = uri.substr(7);
	else if (uri.starts_with("ldaps://"))
		rest = uri.substr(8);
	else
		return false;
	std::string_view name, digits;
	if (rest.starts_with('[')) {
		const size_t close = rest.find(']');
		if (close == std::string_view::npos || close == 1)
			return false;
		name = rest.substr(1, close - 1);
		if (!all_of(name, is_address_character) || rest.size() < close + 2 ||
		    rest[close + 1] != ':')
			return false;
		digits = rest.substr(close + 2);
	} else {
		const size_t colon = rest.find(':');
		if (colon == 0 || colon == std::string_view::npos)
			return false;
		name = rest.substr(0, colon);
		if (!all_of(name, is_name_character))
			return false;
		digits = rest.substr(colon + 1);
	}
	const int found = plain_port(digits);
	if (found == 0)
		return false;
	if (put_host(name, host))
		*port = found;
	return true;
}

// libldap's own reading: an IPv6 literal without its brackets, a
// percent-encoded host decoded, the port libldap names for its scheme.
bool read_with_parser(const char *uri, char *host, int *port) noexcept
{
	LDAPURLDesc *parsed = nullptr;
	int rc = ldap_url_parse(uri, &parsed);
	if (rc == LDAP_URL_ERR_MEM)
		return false;
	if (rc != LDAP_URL_SUCCESS || parsed == nullptr)
		return true;
	std::unique_ptr<LDAPURLDesc, c_release<ldap_free_urldesc>> desc(parsed);
	if (desc->lud_host != nullptr && !put_host(desc->lud_host, host))
		return true;
	if (desc->lud_port > 0)
		*port = desc->lud_port;
	return true;
}

} // namespace

bool conn_info_of_uri(char *uri, char *host, int *port, uri_reading reading) noexcept
{
	// A session that failed over to a replica names the NSDB first in a
	// list of URIs, which libldap separates with spaces.
	if (char *space = std::strchr(uri, ' '))
		*space = '\0';
	if (reading == uri_reading::direct_where_plain && read_plain(uri, host, port))
		return true;
	return read_with_parser(uri, host, port);
}

bool nsdb_conn_info(LDAP *ld, char *host, int *port) noexcept
{
	char *raw = nullptr;
	// A NULL session would read the library's global default URI instead.
	if (ld == nullptr)
		return false;
	if (ldap_get_option(ld, LDAP_OPT_URI, &raw) != LDAP_OPT_SUCCESS || raw == nullptr)
		return false;
	unique_ldap_string uri(raw);
	return conn_info_of_uri(uri.get(), host, port);
}

} // namespace fedfs::nsdb
