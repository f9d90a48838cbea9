// SPDX-License-Identifier: MIT
// The location URIs of FSL entries (fedfsNfsURI, fedfsSmbURI), both ways:
//  - reading any value: no crash, no leak, memory within a small multiple
//    of the input; on false the record is as it was; on true the host is set
//    with the path (NFS, with its leading slash) or the share (SMB), and a
//    value that cannot be a URI (a byte no URI holds before its first
//    space) splits the way the builders wrote it: scheme, host, "//" and
//    the rest give the value back from its scheme on.  A path that was
//    decoded (not found as it is in the value) holds no NUL or control
//    character and no "." or ".." component, and came from no %2F; a value
//    is refused only for a '%' or a "." or ".." component in it.
//  - writing: for a host and path (the input cut at its first newline),
//    nsdb_gen_uri gives a value of URI characters only that reads back as
//    the same path (or is refused, when it was written with a
//    percent-escape and holds a control character or a "." or ".."
//    component),
//    the same host when it holds no colon or bracket, and a host that is
//    stable from then on otherwise.  What a read gives is written and read
//    again the same way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fedfs.h"
#include "nsdb/record_arrays.h"
#include "nsdb/uri_decode.h"
#include "tests/fuzz/alloc_budget.h"

namespace {

using fedfs::nsdb::URI_NFS;
using fedfs::nsdb::URI_SMB;
using record = fedfs::nsdb::unique_record<nsdb_entry>;

void check(bool ok)
{
	if (!ok)
		std::abort();
}

// A field's text, or nothing for NULL.
std::optional<std::string> text(const char *field)
{
	return field != nullptr ? std::optional<std::string>(field) : std::nullopt;
}

// A record whose every field holds value, or none.
record filled_with(const std::optional<std::string> &value)
{
	record r = fedfs::nsdb::new_record<nsdb_entry>();
	if (value)
		for (auto member : fedfs::nsdb::record_fields<nsdb_entry>::members)
			r.get()->*member = fedfs::dup_cstr(*value);
	return r;
}

// The fields host, path, fsluuid, share and annotations hold.
bool holds(const nsdb_entry &r, const std::optional<std::string> &host,
	   const std::optional<std::string> &path, const std::optional<std::string> &fsluuid,
	   const std::optional<std::string> &share, const std::optional<std::string> &annotations)
{
	return text(r.host) == host && text(r.path) == path && text(r.fsluuid) == fsluuid &&
	       text(r.share) == share && text(r.annotations) == annotations;
}

bool uri_character(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       (c != '\0' && std::strchr("-._~!$&'()*+,;=:@/%[]", c) != nullptr);
}

struct location {
	std::string host, path;
	bool operator==(const location &) const = default;
};

bool control_character(char c)
{
	const auto b = static_cast<unsigned char>(c);
	return b < 0x20 || b == 0x7f;
}

// Whether a decoded path is as a file server may be sent it: no NUL or
// control character, no "." or ".." component.
bool safe_path(std::string_view path)
{
	for (char c : path)
		if (c == '\0' || control_character(c))
			return false;
	for (std::size_t start = 1; start <= path.size();) {
		std::size_t end = std::min(path.find('/', start), path.size());
		std::string_view component = path.substr(start, end - start);
		if (component == "." || component == "..")
			return false;
		start = end + 1;
	}
	return true;
}

std::optional<location> read_nfs(std::string_view uri)
{
	record fsl = filled_with({});
	if (fedfs::nsdb::apply_location(*fsl, uri, URI_NFS) != fedfs::nsdb::location_read::read)
		return {};
	check(fsl->host != nullptr && fsl->path != nullptr);
	return location{fsl->host, fsl->path};
}

// Writes host and path and reads them back; nothing for a path that the
// reader refuses as it was written.
std::optional<location> write_and_read(const std::string &host, const std::string &path)
{
	char *uri = nsdb_gen_uri("nfs", host.c_str(), path.c_str());
	check(uri != nullptr);
	std::string text(uri);
	std::free(uri);
	check(text.starts_with("nfs://"));
	for (char c : text)
		check(uri_character(c));
	auto back = read_nfs(text);
	std::string typed = path.starts_with('/') ? path : "/" + path;
	// Written with a percent-escape, a path is read by the rules of a
	// decoded one: a control character, or a "." or ".." component, is
	// refused.
	std::string_view written_path = std::string_view(text).substr(text.find("//", 6) + 1);
	if (written_path.find('%') != std::string_view::npos && !safe_path(typed)) {
		check(!back.has_value());
		return {};
	}
	check(back.has_value());
	check(back->path == typed);
	return *back;
}

void check_written(const std::string &host, const std::string &path)
{
	std::optional<location> once = write_and_read(host, path);
	if (!once)
		return;
	if (host.find_first_of(":[]") == std::string::npos)
		check(once->host == host);
	std::optional<location> twice = write_and_read(once->host, once->path);
	check(twice && twice == write_and_read(twice->host, twice->path));
}

bool has_dot_component(std::string_view text)
{
	for (std::string_view dots : {"/./", "/../"})
		if (text.find(dots) != std::string_view::npos)
			return true;
	return text.ends_with("/.") || text.ends_with("/..");
}

bool holds_encoded_slash(std::string_view text)
{
	for (std::size_t at = text.find('%'); at != std::string_view::npos;
	     at = text.find('%', at + 1))
		if (at + 2 < text.size() && text[at + 1] == '2' &&
		    (text[at + 2] == 'f' || text[at + 2] == 'F'))
			return true;
	return false;
}

void check_read(std::string_view uri, bool nfs)
{
	std::string_view scheme = nfs ? "nfs://" : "smb://";
	const auto kind = nfs ? URI_NFS : URI_SMB;
	using fedfs::nsdb::location_read;

	record fresh = filled_with({});
	location_read read;
	{
		// A few tries at a split, each copying parts of the URI once or twice.
		fedfs::fuzz::allocation_budget budget(uri.size(), 8, 512);
		read = fedfs::nsdb::apply_location(*fresh, uri, kind);
	}

	const std::string was = "kept";
	record filled = filled_with(was);
	check(fedfs::nsdb::apply_location(*filled, uri, kind) == read);
	std::string_view before_label = uri.substr(0, uri.find(' '));
	if (read != location_read::read) {
		check(holds(*fresh, {}, {}, {}, {}, {}));
		check(holds(*filled, was, was, was, was, was));
		if (read == location_read::refused)
			check(before_label.find('%') != std::string_view::npos ||
			      has_dot_component(before_label));
		return;
	}

	const auto host = text(fresh->host), path = text(fresh->path), share = text(fresh->share);
	check(host && holds(*fresh, host, path, {}, share, {}));
	check(nfs ? path && !share : share && !path);
	std::string rest = nfs ? *path : "/" + *share;
	check(rest.front() == '/');
	check(holds(*filled, host, nfs ? path : was, was, nfs ? was : share, was));

	bool can_be_uri = true;
	for (char c : before_label)
		can_be_uri = can_be_uri && uri_character(c);
	if (!can_be_uri) {
		std::size_t at = uri.find(scheme);
		check(at != std::string_view::npos);
		check(uri.substr(at) == std::string(scheme) + *host + "/" + rest);
	}
	// A path that is not in the value as it is was decoded: then it is
	// safe, and no component of it came from a %2F.
	if (uri.find("/" + rest) == std::string_view::npos) {
		check(safe_path(rest));
		std::size_t scheme_end = before_label.find("://");
		std::size_t path_begin = scheme_end == std::string_view::npos
						 ? std::string_view::npos
						 : before_label.find('/', scheme_end + 3);
		if (path_begin != std::string_view::npos)
			check(!holds_encoded_slash(before_label.substr(path_begin)));
	}
	if (nfs)
		check_written(*host, *path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// The resolution hands over an attribute value up to its first NUL.
	std::string_view bytes(reinterpret_cast<const char *>(data), size);
	std::string uri(bytes.substr(0, bytes.find('\0')));
	check_read(uri, true);
	check_read(uri, false);

	std::size_t newline = uri.find('\n');
	if (newline != std::string::npos)
		check_written(uri.substr(0, newline), uri.substr(newline + 1));
	else
		check_written("server", uri);
	return 0;
}
