// SPDX-License-Identifier: MIT
// xdr2path on arbitrary bytes: no crash, no leak, no read past the input,
// and a result no longer than the input.
#include <fedfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size > 1 << 20)
		return 0;
	// A copy of exactly the input, so a read past it is caught.
	std::vector<char> bytes(data, data + size);
	char *path;
	{
		// A hostile count buys no memory: each component takes 4 bytes
		// at least for a 16-byte record.
		fedfs::fuzz::allocation_budget budget(size, 16, 4096);
		path = xdr2path(bytes.data(), static_cast<int>(size));
	}
	if (path != nullptr) {
		if (std::strlen(path) >= size)
			std::abort();
		std::free(path);
	}
	return 0;
}
