// SPDX-License-Identifier: MIT
// The XDR routines of the NFSv4 location types.  Each one encodes, decodes
// or frees according to its stream's operation.
#include <fedfs.h>

#include "nfs4/nfs4_xdr.h"
#include "nfs4/xdr_stream.h"

using namespace fedfs::nfs4;

extern "C" {

bool_t xdr_utf8string(XDR *xdrs, utf8string *objp)
{
	// xdr_bytes allocates the whole length before it reads the bytes.
	if (!count_fits(xdrs, 1))
		return FALSE;
	return xdr_bytes(xdrs, &objp->utf8string_val, &objp->utf8string_len,
			 max_utf8string_bytes);
}

bool_t xdr_component4(XDR *xdrs, component4 *objp)
{
	return xdr_utf8string(xdrs, objp) ? 1 : 0;
}

bool_t xdr_pathname4(XDR *xdrs, pathname4 *objp)
{
	// xdr_array allocates count records before it decodes one; each
	// component takes at least its 4-byte length.
	if (!count_fits(xdrs, 4))
		return 0;
	return xdr_array(xdrs, reinterpret_cast<char **>(&objp->pathname4_val),
			 &objp->pathname4_len, max_pathname4_components,
			 sizeof(component4),
			 reinterpret_cast<xdrproc_t>(xdr_component4)) ? 1 : 0;
}

bool_t xdr_fs_location4(XDR *xdrs, fs_location4 *objp)
{
	if (xdrs->x_op == XDR_DECODE) {
		objp->server.server_val = nullptr;
		objp->rootpath.pathname4_val = nullptr;
	}
	// Each server takes at least its 4-byte length.
	if (!count_fits(xdrs, 4))
		return 0;
	if (!xdr_array(xdrs, reinterpret_cast<char **>(&objp->server.server_val),
		       &objp->server.server_len, ~0u, sizeof(utf8str_cis),
		       reinterpret_cast<xdrproc_t>(xdr_utf8string)))
		return 0;
	return xdr_pathname4(xdrs, &objp->rootpath);
}

bool_t xdr_fs_locations4(XDR *xdrs, fs_locations4 *objp)
{
	if (xdrs->x_op == XDR_DECODE) {
		objp->fs_root.pathname4_len = 0;
		objp->fs_root.pathname4_val = nullptr;
		objp->locations.locations_val = nullptr;
	}
	if (!xdr_pathname4(xdrs, &objp->fs_root))
		return 0;
	// Each location takes at least its server count and its root path's
	// component count.
	if (!count_fits(xdrs, 8))
		return 0;
	return xdr_array(xdrs,
			 reinterpret_cast<char **>(&objp->locations.locations_val),
			 &objp->locations.locations_len, ~0u, sizeof(fs_location4),
			 reinterpret_cast<xdrproc_t>(xdr_fs_location4)) ? 1 : 0;
}

} // extern "C"
