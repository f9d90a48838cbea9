// Location URIs of FSL entries (fedfsNfsURI, fedfsSmbURI) decoded into the
// fields of the record that FSN resolution builds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fedfs::nsdb {

// One FSL entry as the resolution decodes it; every field may stay absent.
struct fsl_found {
	std::optional<std::string> host;
	std::optional<std::string> path;
	std::optional<std::string> fsluuid;
	std::optional<std::string> share;
	std::optional<std::string> annotations;
};

// Where the rest of a location URI goes.
enum uri_type { URI_NFS = 0, URI_SMB = 1 };

// Splits "scheme host // rest" into host and path (NFS, rest with its
// leading slash) or share (SMB, rest without it).  The host is everything
// between the scheme and the first "//" after it, a port included, so a
// colon in the path or share changes nothing.  Returns -1 and leaves the
// record alone when the scheme or the "//" is missing.
int decode_uri(std::string_view uri, fsl_found &fsl, std::string_view scheme,
	       uri_type kind);

// decode_uri with "nfs://" and "smb://".
int uri_to_nfs(std::string_view uri, fsl_found &fsl);
int uri_to_smb(std::string_view uri, fsl_found &fsl);

} // namespace fedfs::nsdb
