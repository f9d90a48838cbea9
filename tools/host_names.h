// SPDX-License-Identifier: MIT
// Server names as the command takes them, wherever they are given (--nsdb,
// --replica, the default NSDB, the server of a location): a host name
// (RFC 1123: labels of letters, digits and "-", not beginning or ending
// with "-", at most 63 bytes each and 253 in all, a top label that is not
// all digits), an IPv4 address in dotted decimal, or an IPv6 address in
// brackets.  Nothing else: no blank, no "%", no control character.
#pragma once

#include <string_view>

namespace fedfs::tool {

enum class server_name_kind { host_name, ipv4, ipv6 };

// The kind of name, with text as given ("[::1]" in brackets); a
// usage_error "WHAT: ..." that says what is wrong otherwise.
server_name_kind check_server_name(std::string_view text, std::string_view what);

} // namespace fedfs::tool
