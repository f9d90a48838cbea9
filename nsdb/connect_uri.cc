// SPDX-License-Identifier: MIT
#include "nsdb/connect_uri.h"

#include <charconv>
#include <cstring>
#include <string>

#include "nsdb/connect_settings.h"

namespace fedfs::nsdb {
namespace {

// Characters a host may carry into the URI as they are: those of host
// names, IPv4 addresses and bracketed IPv6 literals.  Anything else (a
// space or comma that would start a second URI, "/", "?", "#", "@", "%")
// is percent-encoded.
bool plain_host_char(unsigned char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       std::strchr("-._~:[]", c) != nullptr;
}

size_t encoded_host_length(const char *host) noexcept
{
	size_t n = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p)
		n += plain_host_char(*p) ? 1 : 3;
	return n;
}

char *encode_host(const char *host, char *out) noexcept
{
	static const char hex[] = "0123456789ABCDEF";
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
		if (plain_host_char(*p)) {
			*out++ = static_cast<char>(*p);
		} else {
			*out++ = '%';
			*out++ = hex[*p >> 4];
			*out++ = hex[*p & 0xf];
		}
	}
	return out;
}

// An IPv6 literal ("::1") goes into the URI in brackets; a host the caller
// bracketed already ("[::1]") stays as it is.
bool needs_brackets(const char *host) noexcept
{
	return host[0] != '[' && std::strchr(host, ':') != nullptr;
}

} // namespace

const char *uri_scheme(const connection_mode &mode) noexcept
{
	return mode.ldaps ? "ldaps" : "ldap";
}

// Every connection makes one, so without printf's work.
unique_cstr make_uri(const char *scheme, const char *host, int port)
{
	const bool brackets = needs_brackets(host);
	const size_t scheme_length = std::strlen(scheme);
	// 16 bytes hold "://", ":", any int and the terminator.
	size_t size = scheme_length + encoded_host_length(host) + 16 + (brackets ? 2 : 0);
	unique_cstr uri(calloc_array<char>(size));
	char *p = uri.get();
	std::memcpy(p, scheme, scheme_length);
	p += scheme_length;
	std::memcpy(p, "://", 3);
	p += 3;
	if (brackets)
		*p++ = '[';
	p = encode_host(host, p);
	if (brackets)
		*p++ = ']';
	*p++ = ':';
	std::to_chars(p, uri.get() + size - 1, port);
	return uri;
}

void name_nsdb_first(LDAP *ld, const settings::server_address &own,
		     const settings::server_address &answered, const stored_settings &settings)
{
	unique_cstr first = make_uri(uri_scheme(mode_of(settings, own.port)), own.host.c_str(),
				     own.port);
	unique_cstr second = make_uri(uri_scheme(mode_of(settings, answered.port)),
				      answered.host.c_str(), answered.port);
	const std::string list = std::string(first.get()) + " " + second.get();
	(void)ldap_set_option(ld, LDAP_OPT_URI, list.c_str());
}

} // namespace fedfs::nsdb
