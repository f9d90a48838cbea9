// SPDX-License-Identifier: MIT
// A memory XDR stream over a caller's buffer, destroyed once; and the guard
// that keeps a decoder from allocating for data a memory stream cannot hold.
#pragma once

#include <fedfs.h>

namespace fedfs::nfs4 {

class memory_stream {
public:
	memory_stream(char *buffer, u_int size, xdr_op op) noexcept
	{
		xdrmem_create(&xdr_, buffer, size, op);
	}
	~memory_stream() { xdr_destroy(&xdr_); }
	memory_stream(const memory_stream &) = delete;
	memory_stream &operator=(const memory_stream &) = delete;

	XDR *get() noexcept { return &xdr_; }

private:
	XDR xdr_;
};

// Decoding: false when the count or length at the stream's position, taken
// as that many units of at least unit_bytes each, promises more bytes than
// the stream still holds.  The position is left where it was.  Only memory
// streams know where they end; for any other stream, and when not decoding,
// the answer is true and the XDR library's own limits apply.
bool count_fits(XDR *xdrs, u_int unit_bytes) noexcept;

} // namespace fedfs::nfs4
