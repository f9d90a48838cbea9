#include "nsdb/uri_decode.h"

#include <algorithm>
#include <array>
#include <strings.h>
#include <utility>

#include "nsdb/uri_syntax.h"

namespace fedfs::nsdb {
namespace {

struct location {
	std::string host;
	std::string rest; // the path, with its leading slash
};

// What may appear after "scheme://" in a URI without a query or fragment,
// by byte: a table, since every byte of every location is looked up.
using character_table = std::array<bool, 256>;

const character_table &uri_characters() noexcept
{
	static const character_table table = [] {
		character_table t{};
		for (int b = 0; b < 256; ++b) {
			const char c = static_cast<char>(b);
			t[b] = is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' ||
			       c == '/' || c == '%' || c == '[' || c == ']';
		}
		return t;
	}();
	return table;
}

bool has_bracket(std::string_view text) noexcept
{
	for (char c : text)
		if (c == '[' || c == ']')
			return true;
	return false;
}

// Percent-decodes URI characters into out; false when percent_decode()
// refuses them.  Text without '%' is its own decoded form (the URI
// characters hold no NUL), and is taken as it is.
bool decoded(std::string_view text, std::string &out)
{
	if (text.find('%') == std::string_view::npos) {
		out.assign(text);
		return true;
	}
	auto found = percent_decode(text);
	if (!found)
		return false;
	out = std::move(*found);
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

// The URI form, or nothing when the text is not such a URI.
std::optional<location> read_uri(std::string_view uri, std::string_view scheme,
				 int default_port)
{
	if (uri.size() < scheme.size() ||
	    strncasecmp(uri.data(), scheme.data(), scheme.size()) != 0)
		return {};
	std::string_view rest = uri.substr(scheme.size());
	const character_table &allowed = uri_characters();
	if (!std::all_of(rest.begin(), rest.end(),
			 [&allowed](char c) { return allowed[static_cast<unsigned char>(c)]; }))
		return {};
	std::size_t slash = rest.find('/');
	std::string_view authority = rest.substr(0, slash);
	std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
	if (authority.find('@') != std::string_view::npos || has_bracket(path))
		return {};

	location out;
	std::string_view port_text;
	bool literal = authority.starts_with('[');
	if (literal) {
		std::size_t close = authority.find(']');
		if (close == std::string_view::npos)
			return {};
		auto host = ip_literal(authority.substr(1, close - 1));
		if (!host)
			return {};
		out.host = std::move(*host);
		port_text = authority.substr(close + 1);
	} else {
		std::size_t colon = authority.find(':');
		std::string_view name = authority.substr(0, colon);
		if (has_bracket(name) || !decoded(name, out.host))
			return {};
		port_text = authority.substr(std::min(colon, authority.size()));
	}
	if (!port_text.empty()) {
		if (port_text.front() != ':')
			return {};
		port_text.remove_prefix(1);
		if (!port_text.empty()) {
			auto port = port_number(port_text);
			if (!port)
				return {};
			if (*port != default_port) {
				if (literal)
					out.host = '[' + out.host + ']';
				out.host += ':' + std::to_string(*port);
			}
		}
	}

	if (path.starts_with("//"))
		path.remove_prefix(1);
	if (!decoded(path.empty() ? "/" : path, out.rest))
		return {};
	return out;
}

// The form the builders wrote before they encoded: the host runs from the
// scheme to the first "//" after it.
std::optional<location> read_as_written(std::string_view uri, std::string_view scheme)
{
	std::size_t at = uri.find(scheme);
	if (at == std::string_view::npos)
		return {};
	std::size_t host_begin = at + scheme.size();
	std::size_t slashes = uri.find("//", host_begin);
	if (slashes == std::string_view::npos)
		return {};
	return location{std::string(uri.substr(host_begin, slashes - host_begin)),
			std::string(uri.substr(slashes + 1))};
}

} // namespace

int decode_uri(std::string_view uri, fsl_found &fsl, std::string_view scheme,
	       uri_type kind)
{
	int default_port = kind == URI_NFS ? 2049 : 445;
	auto found = read_uri(uri, scheme, default_port);
	if (!found)
		found = read_as_written(uri, scheme);
	// A labeledURI value may follow its URI with a space and a label.
	if (!found && uri.find(' ') != std::string_view::npos)
		found = read_uri(uri.substr(0, uri.find(' ')), scheme, default_port);
	if (!found)
		return -1;
	if (kind == URI_NFS)
		fsl.path = std::move(found->rest);
	else
		fsl.share = found->rest.substr(1);
	fsl.host = std::move(found->host);
	return 0;
}

int uri_to_nfs(std::string_view uri, fsl_found &fsl)
{
	return decode_uri(uri, fsl, "nfs://", URI_NFS);
}

int uri_to_smb(std::string_view uri, fsl_found &fsl)
{
	return decode_uri(uri, fsl, "smb://", URI_SMB);
}

} // namespace fedfs::nsdb
