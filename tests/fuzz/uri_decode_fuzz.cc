// SPDX-License-Identifier: MIT
// The location URIs of FSL entries (fedfsNfsURI, fedfsSmbURI), both ways:
//  - reading any value: no crash, no leak, memory within a small multiple
//    of the input; on false the record is as it was; on true the host is set
//    with the path (NFS, with its leading slash) or the share (SMB), and a
//    value that cannot be a URI (a byte no URI holds before its first
//    space) splits the way the builders wrote it: scheme, host, "//" and
//    the rest give the value back from its scheme on.
//  - writing: for a host and path (the input cut at its first newline),
//    nsdb_gen_uri gives a value of URI characters only that reads back as
//    the same path, the same host when it holds no colon or bracket, and
//    a host that is stable from then on otherwise.  What a read gives is
//    written and read again the same way.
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

std::optional<location> read_nfs(std::string_view uri)
{
	record fsl = filled_with({});
	if (!fedfs::nsdb::apply_location(*fsl, uri, URI_NFS))
		return {};
	check(fsl->host != nullptr && fsl->path != nullptr);
	return location{fsl->host, fsl->path};
}

// Writes host and path and reads them back.
location write_and_read(const std::string &host, const std::string &path)
{
	char *uri = nsdb_gen_uri("nfs", host.c_str(), path.c_str());
	check(uri != nullptr);
	std::string text(uri);
	std::free(uri);
	check(text.starts_with("nfs://"));
	for (char c : text)
		check(uri_character(c));
	auto back = read_nfs(text);
	check(back.has_value());
	std::string typed = path.starts_with('/') ? path : "/" + path;
	check(back->path == typed);
	return *back;
}

void check_written(const std::string &host, const std::string &path)
{
	location once = write_and_read(host, path);
	if (host.find_first_of(":[]") == std::string::npos)
		check(once.host == host);
	location twice = write_and_read(once.host, once.path);
	check(twice == write_and_read(twice.host, twice.path));
}

void check_read(std::string_view uri, bool nfs)
{
	std::string_view scheme = nfs ? "nfs://" : "smb://";
	const auto kind = nfs ? URI_NFS : URI_SMB;

	record fresh = filled_with({});
	bool read;
	{
		// A few tries at a split, each copying parts of the URI once or twice.
		fedfs::fuzz::allocation_budget budget(uri.size(), 8, 512);
		read = fedfs::nsdb::apply_location(*fresh, uri, kind);
	}

	const std::string was = "kept";
	record filled = filled_with(was);
	check(fedfs::nsdb::apply_location(*filled, uri, kind) == read);
	if (!read) {
		check(holds(*fresh, {}, {}, {}, {}, {}));
		check(holds(*filled, was, was, was, was, was));
		return;
	}

	const auto host = text(fresh->host), path = text(fresh->path), share = text(fresh->share);
	check(host && holds(*fresh, host, path, {}, share, {}));
	check(nfs ? path && !share : share && !path);
	std::string rest = nfs ? *path : "/" + *share;
	check(rest.front() == '/');
	check(holds(*filled, host, nfs ? path : was, was, nfs ? was : share, was));

	std::string_view before_label = uri.substr(0, uri.find(' '));
	bool can_be_uri = true;
	for (char c : before_label)
		can_be_uri = can_be_uri && uri_character(c);
	if (!can_be_uri) {
		std::size_t at = uri.find(scheme);
		check(at != std::string_view::npos);
		check(uri.substr(at) == std::string(scheme) + *host + "/" + rest);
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
