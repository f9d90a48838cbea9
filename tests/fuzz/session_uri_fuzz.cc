// SPDX-License-Identifier: MIT
// The host and port read from a session's URI: whatever URI libldap
// accepts for a session, the host fits the 257-byte buffer (a longer one is
// cut), nothing is read or written outside it, nothing leaks, and the
// direct reading of the plain form answers as libldap's parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <ldap.h>

#include "nsdb/conn_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static LDAP *ld = [] {
		LDAP *session = nullptr;
		ldap_initialize(&session, "ldap://127.0.0.1:389");
		return session;
	}();
	if (ld == nullptr)
		return 0;
	std::string uri(reinterpret_cast<const char *>(data), size);
	uri.resize(std::strlen(uri.c_str()));
	if (ldap_set_option(ld, LDAP_OPT_URI, uri.c_str()) != LDAP_OPT_SUCCESS)
		return 0;
	// Exactly the buffer the library's callers give: an overrun is caught.
	auto host = std::make_unique<char[]>(fedfs::nsdb::conn_info_host_size);
	host[0] = '\0';
	int port = 0;
	fedfs::nsdb::nsdb_conn_info(ld, host.get(), &port);
	if (std::strlen(host.get()) >= static_cast<std::size_t>(fedfs::nsdb::conn_info_host_size))
		std::abort();

	// Read directly where the URI has the plain form, it answers as
	// libldap's parser does.
	char *text = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_URI, &text) != LDAP_OPT_SUCCESS || text == nullptr)
		return 0;
	std::string direct_text(text), parsed_text(text);
	ldap_memfree(text);
	char direct[fedfs::nsdb::conn_info_host_size] = "", parsed[fedfs::nsdb::conn_info_host_size] = "";
	int direct_port = 7, parsed_port = 7;
	fedfs::nsdb::conn_info_of_uri(direct_text.data(), direct, &direct_port);
	fedfs::nsdb::conn_info_of_uri(parsed_text.data(), parsed, &parsed_port,
				      fedfs::nsdb::uri_reading::parser_only);
	if (std::strcmp(direct, parsed) != 0 || direct_port != parsed_port)
		std::abort();
	return 0;
}
