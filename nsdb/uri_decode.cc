#include "nsdb/uri_decode.h"

#include <utility>

namespace fedfs::nsdb {

int decode_uri(std::string_view uri, fsl_found &fsl, std::string_view scheme,
	       uri_type kind)
{
	std::size_t at = uri.find(scheme);
	if (at == std::string_view::npos)
		return -1;
	std::size_t host_begin = at + scheme.size();
	std::size_t slashes = uri.find("//", host_begin);
	if (slashes == std::string_view::npos)
		return -1;
	std::string host(uri.substr(host_begin, slashes - host_begin));
	std::string_view rest = uri.substr(slashes + 1);
	if (kind == URI_NFS) {
		fsl.path = std::string(rest);
	} else {
		rest.remove_prefix(1);
		fsl.share = std::string(rest);
	}
	fsl.host = std::move(host);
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
