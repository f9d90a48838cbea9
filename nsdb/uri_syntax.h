// SPDX-License-Identifier: MIT
// The pieces of URI syntax (RFC 3986) that location URIs are written and
// read with: character classes, percent-encoding, and the host text that
// stands for an authority ("name", "name:port", an IPv6 address bare or
// as "[address]:port").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fedfs::nsdb {

// ALPHA / DIGIT / "-" / "." / "_" / "~"
bool is_unreserved(char c) noexcept;
// "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
bool is_sub_delim(char c) noexcept;

// Characters a path may hold as they are: unreserved, sub-delims, ":",
// "@" and "/".  Every other byte is written as "%" and two upper-case
// hexadecimal digits.
std::string encode_path(std::string_view path);

// The text with every "%XX" turned into its byte.  Empty when a "%" is not
// followed by two hexadecimal digits or a byte would be NUL (a C string
// cannot carry it).
std::optional<std::string> percent_decode(std::string_view text);

// The port of "digits" (an empty text is no port): empty when it is not
// a number from 0 to 65535.
std::optional<int> port_number(std::string_view digits);

// A literal IPv6 address, optionally followed by "%" and a zone.
bool is_ipv6_host(std::string_view host);

// The authority written for a host as callers give it: a name (every
// character but unreserved and sub-delims percent-encoded), "name:port",
// an IPv6 address put in brackets, or "[address]" / "[address]:port".
std::string encode_authority(std::string_view host);

} // namespace fedfs::nsdb
