// SPDX-License-Identifier: MIT
#include "nfs4/xdr_stream.h"

#include <climits>
#include <cstdint>

namespace fedfs::nfs4 {
namespace {

// libtirpc gives memory streams one table of operations for aligned buffers
// and another for unaligned ones; a stream is a memory stream when it uses
// either.
bool is_memory_stream(const XDR *xdrs) noexcept
{
	alignas(8) char probe[8];
	XDR aligned, unaligned;
	xdrmem_create(&aligned, probe, 4, XDR_DECODE);
	xdrmem_create(&unaligned, probe + 1, 4, XDR_DECODE);
	return xdrs->x_ops == aligned.x_ops || xdrs->x_ops == unaligned.x_ops;
}

// Whether a memory stream holds at least need bytes beyond position from:
// a memory stream refuses to move past its end.
bool holds_bytes(XDR *xdrs, u_int from, std::uint64_t need) noexcept
{
	if (need > UINT_MAX - std::uint64_t{from})
		return false;
	return xdr_setpos(xdrs, static_cast<u_int>(from + need));
}

} // namespace

bool count_fits(XDR *xdrs, u_int unit_bytes) noexcept
{
	if (xdrs->x_op != XDR_DECODE || !is_memory_stream(xdrs))
		return true;
	u_int start = xdr_getpos(xdrs);
	u_int count = 0;
	if (!xdr_u_int(xdrs, &count)) {
		// Too short for the count itself: the routine that reads it fails.
		xdr_setpos(xdrs, start);
		return true;
	}
	bool fits = holds_bytes(xdrs, start + 4, std::uint64_t{count} * unit_bytes);
	xdr_setpos(xdrs, start);
	return fits;
}

} // namespace fedfs::nfs4
