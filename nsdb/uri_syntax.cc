// SPDX-License-Identifier: MIT
#include "nsdb/uri_syntax.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace fedfs::nsdb {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

int hex_value(char c) noexcept
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

template <class Allowed>
std::string percent_encode(std::string_view text, Allowed allowed)
{
	std::string out;
	out.reserve(text.size());
	for (char c : text) {
		if (allowed(c)) {
			out += c;
		} else {
			auto byte = static_cast<unsigned char>(c);
			out += '%';
			out += hex_digits[byte >> 4];
			out += hex_digits[byte & 0xf];
		}
	}
	return out;
}

std::string encode_reg_name(std::string_view name)
{
	return percent_encode(name, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
}

// "[address]" with a zone written as "%25" and the zone percent-encoded
// (RFC 6874).
std::string bracketed(std::string_view ipv6)
{
	std::size_t percent = ipv6.find('%');
	std::string out = "[";
	out += ipv6.substr(0, percent);
	if (percent != std::string_view::npos)
		out += "%25" + percent_encode(ipv6.substr(percent + 1), is_unreserved);
	return out + "]";
}

} // namespace

bool is_unreserved(char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) noexcept
{
	return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

std::string encode_path(std::string_view path)
{
	return percent_encode(path, [](char c) {
		return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/';
	});
}

std::optional<std::string> percent_decode(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (std::size_t i = 0; i < text.size(); ++i) {
		char c = text[i];
		if (c == '%') {
			if (i + 2 >= text.size())
				return {};
			int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
			if (high < 0 || low < 0)
				return {};
			c = static_cast<char>(high * 16 + low);
			i += 2;
		}
		if (c == '\0')
			return {};
		out += c;
	}
	return out;
}

std::optional<int> port_number(std::string_view digits)
{
	if (digits.empty() || digits.size() > 16 ||
	    !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return {};
	long value = 0;
	for (char c : digits)
		value = value * 10 + (c - '0');
	if (value > 65535)
		return {};
	return static_cast<int>(value);
}

bool is_ipv6_host(std::string_view host)
{
	std::string address(host.substr(0, host.find('%')));
	if (address.size() != host.size() && address.size() + 1 == host.size())
		return false; // "%" without a zone
	unsigned char bytes[16];
	return address.find(':') != std::string::npos &&
	       inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

std::string encode_authority(std::string_view host)
{
	if (host.starts_with('[')) {
		std::size_t close = host.find(']');
		if (close != std::string_view::npos) {
			std::string_view inside = host.substr(1, close - 1);
			std::string_view tail = host.substr(close + 1);
			if (is_ipv6_host(inside) &&
			    (tail.empty() || (tail.starts_with(':') && port_number(tail.substr(1)))))
				return bracketed(inside) + std::string(tail);
		}
	}
	if (is_ipv6_host(host))
		return bracketed(host);
	std::size_t colon = host.find(':');
	if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos &&
	    port_number(host.substr(colon + 1)))
		return encode_reg_name(host.substr(0, colon)) + std::string(host.substr(colon));
	return encode_reg_name(host);
}

} // namespace fedfs::nsdb
