// SPDX-License-Identifier: MIT
// DNs of the FSN and FSL entries the updates write and delete.  An FSN lies
// directly below its NCE, each FSL directly below its FSN.  The UUID goes in
// as an escaped attribute value, so whatever text a caller passes names an
// entry at that place and nowhere else; a well-formed UUID is unchanged.
#pragma once

#include <string>
#include <string_view>

namespace fedfs::nsdb {

// value escaped as one attribute value of a DN (RFC 4514, section 2.4):
// '"', '+', ',', ';', '<', '>', '=' and '\' anywhere, '#' or ' ' leading,
// ' ' trailing, each behind a backslash; a NUL byte as "\00".
std::string escape_dn_value(std::string_view value);

// "fedfsfsnuuid=<fsnuuid>,<nce>"; the NCE is a DN and is used as given.
std::string fsn_dn(std::string_view fsnuuid, std::string_view nce);

// "fedfsfsluuid=<fsluuid>,<fsn DN>".
std::string fsl_dn(std::string_view fsluuid, std::string_view fsndn);

} // namespace fedfs::nsdb
