// SPDX-License-Identifier: MIT
// The split of a text path into a pathname4: no crash, no leak, no
// component with a separator in it, and memory within a small multiple of
// the input.
#include <fedfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string path(reinterpret_cast<const char *>(data), size);
	path.resize(std::strlen(path.c_str()));
	// Components of more than 255 bytes are outside the contract.
	std::size_t run = 0;
	for (char c : path) {
		run = (c == '/' || c == '\n') ? 0 : run + 1;
		if (run > 255)
			return 0;
	}
	pathname4 pn{};
	int n;
	{
		// A one-byte component of two input bytes costs a 16-byte
		// record, twice over while the array grows, and its byte.
		fedfs::fuzz::allocation_budget budget(size, 48, 4096);
		n = make_pathname4(path.c_str(), &pn);
	}
	if (n < 0 || static_cast<u_int>(n) != pn.pathname4_len)
		std::abort();
	for (u_int i = 0; i < pn.pathname4_len; ++i) {
		const utf8string &c = pn.pathname4_val[i];
		if (c.utf8string_len == 0 || std::memchr(c.utf8string_val, '/', c.utf8string_len) ||
		    std::memchr(c.utf8string_val, '\n', c.utf8string_len))
			std::abort();
	}
	if (n > 0)
		free_pathname4(&pn);
	return 0;
}
