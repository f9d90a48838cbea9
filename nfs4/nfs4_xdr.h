// SPDX-License-Identifier: MIT
// XDR routines of the NFSv4 location types that stay inside the library.
// Only xdr_fs_locations4 is exported; these serve it, the text path
// conversions and the tests.  Each one encodes, decodes or frees according
// to the operation of the stream it is given, and each serves as the element
// routine of the arrays that contain its type.
#pragma once

#include <fedfs.h>

extern "C" {

// Variable-length opaque data of at most 65536 bytes.
bool_t xdr_utf8string(XDR *xdrs, utf8string *objp);

// One path component, as xdr_utf8string.
bool_t xdr_component4(XDR *xdrs, component4 *objp);

// At most 65536 components.
bool_t xdr_pathname4(XDR *xdrs, pathname4 *objp);

// The servers, then the root path.  A decode starts from fresh arrays,
// whatever the record held.
bool_t xdr_fs_location4(XDR *xdrs, fs_location4 *objp);

}

namespace fedfs::nfs4 {

// Most bytes of one utf8string, most components of one pathname4.
inline constexpr u_int max_utf8string_bytes = 0x10000;
inline constexpr u_int max_pathname4_components = 0x10000;

} // namespace fedfs::nfs4
