// The location URIs of FSL entries (fedfsNfsURI, fedfsSmbURI), both ways:
//  - reading any value: no crash, no leak, memory within a small multiple
//    of the input; on -1 the record is as it was; on 0 the host is set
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
#include "nsdb/uri_decode.h"
#include "tests/fuzz/alloc_budget.h"

namespace {

using fedfs::nsdb::fsl_found;

void check(bool ok)
{
	if (!ok)
		std::abort();
}

bool same(const fsl_found &a, const fsl_found &b)
{
	return a.host == b.host && a.path == b.path && a.fsluuid == b.fsluuid &&
	       a.share == b.share && a.annotations == b.annotations;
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
	fsl_found fsl;
	if (fedfs::nsdb::uri_to_nfs(uri, fsl) != 0)
		return {};
	check(fsl.host && fsl.path);
	return location{*fsl.host, *fsl.path};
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
	auto decode = nfs ? fedfs::nsdb::uri_to_nfs : fedfs::nsdb::uri_to_smb;

	fsl_found fresh;
	int rc;
	{
		// A few tries at a split, each copying parts of the URI once or twice.
		fedfs::fuzz::allocation_budget budget(uri.size(), 8, 512);
		rc = decode(uri, fresh);
	}
	check(rc == 0 || rc == -1);

	const std::string was = "kept";
	fsl_found filled{was, was, was, was, was};
	check(decode(uri, filled) == rc);
	if (rc == -1) {
		check(same(fresh, fsl_found{}));
		check(same(filled, fsl_found{was, was, was, was, was}));
		return;
	}

	check(fresh.host.has_value() && !fresh.fsluuid && !fresh.annotations);
	check(nfs ? fresh.path && !fresh.share : fresh.share && !fresh.path);
	std::string rest = nfs ? *fresh.path : "/" + *fresh.share;
	check(rest.front() == '/');
	fsl_found expected{fresh.host, nfs ? fresh.path : was, was, nfs ? was : fresh.share, was};
	check(same(filled, expected));

	std::string_view before_label = uri.substr(0, uri.find(' '));
	bool can_be_uri = true;
	for (char c : before_label)
		can_be_uri = can_be_uri && uri_character(c);
	if (!can_be_uri) {
		std::size_t at = uri.find(scheme);
		check(at != std::string_view::npos);
		check(uri.substr(at) == std::string(scheme) + *fresh.host + "/" + rest);
	}
	if (nfs)
		check_written(*fresh.host, *fresh.path);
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
