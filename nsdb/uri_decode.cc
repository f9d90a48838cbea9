// SPDX-License-Identifier: MIT
#include "nsdb/uri_decode.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <strings.h>
#include <utility>

#include "nsdb/record_arrays.h"
#include "nsdb/uri_syntax.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

// The bytes after "scheme://" in a URI without a query or fragment, by
// class, looked up in a table, since every byte of every location is: a
// byte no such URI holds, and the bytes whose place matters.
enum uri_byte : unsigned char {
	not_uri = 1,
	slash = 2,
	at_sign = 4,
	bracket = 8,
	percent = 16,
};
using character_table = std::array<unsigned char, 256>;

const character_table &uri_bytes() noexcept
{
	static const character_table table = [] {
		character_table t{};
		for (int b = 0; b < 256; ++b) {
			const char c = static_cast<char>(b);
			const bool in_uri = is_unreserved(c) || is_sub_delim(c) || c == ':' ||
					    c == '@' || c == '/' || c == '%' || c == '[' || c == ']';
			t[b] = static_cast<unsigned char>(
				(in_uri ? 0 : not_uri) | (c == '/' ? slash : 0) |
				(c == '@' ? at_sign : 0) | (c == '[' || c == ']' ? bracket : 0) |
				(c == '%' ? percent : 0));
		}
		return t;
	}();
	return table;
}

// The classes of the bytes of a URI's authority (up to its first '/') and
// of its path (from there on).
struct uri_classes {
	unsigned authority = 0;
	unsigned path = 0;
	std::size_t slash_at = std::string_view::npos;
};

uri_classes classify(std::string_view rest) noexcept
{
	const character_table &t = uri_bytes();
	uri_classes found;
	std::size_t i = 0;
	for (; i < rest.size(); ++i) {
		const unsigned char b = t[static_cast<unsigned char>(rest[i])];
		if ((b & slash) != 0)
			break;
		found.authority |= b;
	}
	if (i == rest.size())
		return found;
	found.slash_at = i;
	for (; i < rest.size(); ++i)
		found.path |= t[static_cast<unsigned char>(rest[i])];
	return found;
}

bool has_bracket(std::string_view text) noexcept
{
	for (char c : text)
		if (c == '[' || c == ']')
			return true;
	return false;
}

// Text in URI characters, percent-decoded: a view of it as it is when it
// holds no '%' (classes without percent; the URI characters hold no NUL),
// else of its decoded form in storage.  False when percent_decode() refuses
// it.
bool decoded(std::string_view text, unsigned classes, std::string_view &out,
	     std::string &storage)
{
	if ((classes & percent) == 0) {
		out = text;
		return true;
	}
	auto found = percent_decode(text);
	if (!found)
		return false;
	storage = std::move(*found);
	out = storage;
	return true;
}

// The host of "[address]" or "[address%25zone]", decoded.
std::optional<std::string> ip_literal(std::string_view inside)
{
	std::size_t zone = inside.find('%');
	std::string host(inside.substr(0, zone));
	if (zone != std::string_view::npos) {
		std::string_view encoded = inside.substr(zone);
		if (!encoded.starts_with("%25") || encoded.size() == 3)
			return {};
		auto decoded = percent_decode(encoded.substr(3));
		if (!decoded)
			return {};
		host += '%' + *decoded;
	}
	if (!is_ipv6_host(host))
		return {};
	return host;
}

// Why a URI's path (with its leading slash, still percent-encoded) is no
// path to hand on, or nullptr: each component, decoded, must be a name.
// Otherwise a decoded "/" would split one component in two further on, a
// NUL or a line break would cut the path there, and "." or ".." would lead
// outside the export.  Only the components with a '%' are decoded again.
const char *unsafe_path(std::string_view path)
{
	std::size_t start = 1;
	while (start <= path.size()) {
		std::size_t end = std::min(path.find('/', start), path.size());
		std::string_view component = path.substr(start, end - start);
		start = end + 1;
		std::optional<std::string> decoded_component;
		if (component.find('%') != std::string_view::npos) {
			decoded_component = percent_decode(component);
			if (!decoded_component)
				return "a component that cannot be decoded";
			component = *decoded_component;
		}
		if (component == "." || component == "..")
			return "a \".\" or \"..\" component";
		for (char c : component) {
			const auto b = static_cast<unsigned char>(c);
			if (b == '/')
				return "a \"/\" inside a component (%2F)";
			if (b == 0)
				return "a NUL";
			if (b < 0x20 || b == 0x7f)
				return "a control character";
		}
	}
	return nullptr;
}

// The URI form; no_form when the text is not such a URI.
location_read read_uri(std::string_view uri, std::string_view scheme, int default_port,
		       location_text &out)
{
	if (uri.size() < scheme.size() ||
	    strncasecmp(uri.data(), scheme.data(), scheme.size()) != 0)
		return location_read::no_form;
	std::string_view rest = uri.substr(scheme.size());
	const uri_classes classes = classify(rest);
	if (((classes.authority | classes.path) & not_uri) != 0)
		return location_read::no_form;
	std::string_view authority = rest.substr(0, classes.slash_at);
	std::string_view path =
		classes.slash_at == std::string_view::npos ? "" : rest.substr(classes.slash_at);
	if ((classes.authority & at_sign) != 0 || (classes.path & bracket) != 0)
		return location_read::no_form;

	std::string_view port_text;
	bool literal = authority.starts_with('[');
	if (literal) {
		std::size_t close = authority.find(']');
		if (close == std::string_view::npos)
			return location_read::no_form;
		auto host = ip_literal(authority.substr(1, close - 1));
		if (!host)
			return location_read::no_form;
		out.host_text = std::move(*host);
		out.host = out.host_text;
		port_text = authority.substr(close + 1);
	} else {
		std::size_t colon = authority.find(':');
		std::string_view name = authority.substr(0, colon);
		// The authority's classes stand for the name's: a bracket or '%'
		// elsewhere in it only has the name looked at more closely.
		if (((classes.authority & bracket) != 0 && has_bracket(name)) ||
		    !decoded(name, classes.authority, out.host, out.host_text))
			return location_read::no_form;
		port_text = authority.substr(std::min(colon, authority.size()));
	}
	if (!port_text.empty()) {
		if (port_text.front() != ':')
			return location_read::no_form;
		port_text.remove_prefix(1);
		if (!port_text.empty()) {
			auto port = port_number(port_text);
			if (!port)
				return location_read::no_form;
			if (*port != default_port) {
				std::string with_port;
				if (literal)
					with_port.append("[").append(out.host).append("]");
				else
					with_port.append(out.host);
				with_port.append(":").append(std::to_string(*port));
				out.host_text = std::move(with_port);
				out.host = out.host_text;
			}
		}
	}

	const bool builders_separator = path.starts_with("//");
	if (builders_separator)
		path.remove_prefix(1);
	if (path.empty())
		path = "/";
	if (!decoded(path, classes.path, out.rest, out.rest_text))
		return location_read::no_form;
	// What the builders wrote unencoded is what they were given.
	if (builders_separator && (classes.path & percent) == 0)
		return location_read::read;
	out.refusal = unsafe_path(path);
	return out.refusal == nullptr ? location_read::read : location_read::refused;
}

// The form the builders wrote before they encoded: the host runs from the
// scheme to the first "//" after it.
bool read_as_written(std::string_view uri, std::string_view scheme, location_text &out)
{
	std::size_t at = uri.find(scheme);
	if (at == std::string_view::npos)
		return false;
	std::size_t host_begin = at + scheme.size();
	std::size_t slashes = uri.find("//", host_begin);
	if (slashes == std::string_view::npos)
		return false;
	out.host = uri.substr(host_begin, slashes - host_begin);
	out.rest = uri.substr(slashes + 1);
	return true;
}

} // namespace

location_read read_location(std::string_view uri, std::string_view scheme, uri_type kind,
			    location_text &out)
{
	const int default_port = kind == URI_NFS ? 2049 : 445;
	location_read found = read_uri(uri, scheme, default_port, out);
	if (found != location_read::no_form)
		return found;
	if (read_as_written(uri, scheme, out))
		return location_read::read;
	// A labeledURI value may follow its URI with a space and a label.
	const std::size_t space = uri.find(' ');
	if (space == std::string_view::npos)
		return location_read::no_form;
	return read_uri(uri.substr(0, space), scheme, default_port, out);
}

location_read apply_location(nsdb_entry &fsl, std::string_view uri, uri_type kind,
			     const char **refusal)
{
	location_text found;
	location_read outcome =
		read_location(uri, kind == URI_NFS ? "nfs://" : "smb://", kind, found);
	if (refusal != nullptr)
		*refusal = found.refusal;
	if (outcome != location_read::read)
		return outcome;
	unique_cstr host(dup_cstr(found.host));
	if (kind == URI_NFS)
		replace_field(fsl.path, dup_cstr(found.rest));
	else
		replace_field(fsl.share, dup_cstr(found.rest.substr(1)));
	replace_field(fsl.host, host.release());
	return location_read::read;
}

} // namespace fedfs::nsdb
