// SPDX-License-Identifier: MIT
// Decoding fs_locations4 from arbitrary bytes: no crash, no leak once freed,
// and a decode that succeeds accounts for exactly the bytes it read.
#include <fedfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/fuzz/alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1 || size > 1 << 20)
		return 0;
	// The first byte picks an aligned or an unaligned buffer: the XDR
	// library reads them differently.
	std::size_t offset = data[0] & 1;
	std::size_t length = size - 1;
	std::unique_ptr<char[]> storage(new char[length + offset]);
	char *buffer = storage.get() + offset;
	std::memcpy(buffer, data + 1, length);

	XDR xdrs;
	xdrmem_create(&xdrs, buffer, static_cast<u_int>(length), XDR_DECODE);
	fs_locations4 locs;
	std::memset(&locs, 0xa5, sizeof locs); // stale on entry
	bool_t ok;
	{
		// A hostile count buys no memory: a location takes 8 bytes at
		// least for a 32-byte record, a server 4 for a 16-byte one.
		fedfs::fuzz::allocation_budget budget(length, 16, 4096);
		ok = xdr_fs_locations4(&xdrs, &locs);
	}
	if (ok) {
		u_int used = xdr_getpos(&xdrs);
		if (xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), &locs) != used)
			std::abort();
	}
	xdr_free(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), &locs);
	xdr_destroy(&xdrs);
	return 0;
}
