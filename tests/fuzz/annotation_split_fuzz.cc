// SPDX-License-Identifier: MIT
// The split of an annotation string into the values of fedfsAnnotation,
// reached through the FSN builder: every piece between commas kept byte for
// byte, no crash, no leak, memory within a small multiple of the input.
#include <fedfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string annotations(reinterpret_cast<const char *>(data), size);
	annotations.resize(std::strlen(annotations.c_str()));
	LDAPMod **attrs;
	{
		// Each piece costs its bytes, its terminator and a slot; the
		// list of growing slot arrays adds a few slots a comma.
		fedfs::fuzz::allocation_budget budget(size, 64, 8192);
		attrs = nsdb_create_fsn("nsdb", annotations.c_str(),
					"5a7b2d06-0c0d-11ef-8a3c-000000000001");
	}
	if (attrs == nullptr)
		return 0;
	std::string joined;
	int pieces = 0;
	for (LDAPMod **a = attrs; *a != nullptr; ++a) {
		if (std::strcmp((*a)->mod_type, "fedfsAnnotation") != 0)
			continue;
		for (char **v = (*a)->mod_values; *v != nullptr; ++v, ++pieces)
			joined += (pieces > 0 ? "," : "") + std::string(*v);
	}
	if (joined != annotations)
		std::abort();
	nsdb_free_attrs(attrs);
	return 0;
}
