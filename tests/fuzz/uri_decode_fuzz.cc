// The decoding of an FSL entry's location URI (fedfsNfsURI, fedfsSmbURI)
// into host and path or share: no crash, no leak, memory within a small
// multiple of the input, and a split that gives the URI back.  On 0 the
// host is set with the path (NFS) or the share (SMB), and scheme, host,
// "//" and the rest are the URI from its scheme on; on -1 the URI has no
// scheme or no "//" after it and the record is as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

void check_split(std::string_view uri, bool nfs)
{
	std::string_view scheme = nfs ? "nfs://" : "smb://";
	auto decode = nfs ? fedfs::nsdb::uri_to_nfs : fedfs::nsdb::uri_to_smb;

	fsl_found fresh;
	int rc;
	{
		// A host and a path or share, each a copy of part of the URI.
		fedfs::fuzz::allocation_budget budget(uri.size(), 2, 256);
		rc = decode(uri, fresh);
	}
	check(rc == 0 || rc == -1);

	const std::string was = "kept";
	fsl_found filled{was, was, was, was, was};
	check(decode(uri, filled) == rc);

	std::size_t at = uri.find(scheme);
	if (rc == -1) {
		check(same(fresh, fsl_found{}));
		check(same(filled, fsl_found{was, was, was, was, was}));
		check(at == std::string_view::npos ||
		      uri.find("//", at + scheme.size()) == std::string_view::npos);
		return;
	}

	check(fresh.host.has_value() && !fresh.fsluuid && !fresh.annotations);
	check(nfs ? fresh.path && !fresh.share : fresh.share && !fresh.path);
	// The host runs to the first "//" after the scheme.
	check((*fresh.host + "/").find("//") == std::string::npos);
	std::string rebuilt = std::string(scheme) + *fresh.host + "/" +
			      (nfs ? *fresh.path : "/" + *fresh.share);
	check(at != std::string_view::npos && uri.substr(at) == rebuilt);
	if (nfs)
		check(fresh.path->front() == '/');

	// The fields the URI does not name keep what they held.
	fsl_found expected{fresh.host, nfs ? fresh.path : was, was,
			   nfs ? was : fresh.share, was};
	check(same(filled, expected));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// The resolution hands over an attribute value up to its first NUL.
	std::string_view bytes(reinterpret_cast<const char *>(data), size);
	std::string uri(bytes.substr(0, bytes.find('\0')));
	check_split(uri, true);
	check_split(uri, false);
	return 0;
}
