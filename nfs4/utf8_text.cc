// SPDX-License-Identifier: MIT
// UTF-8 strings: text copied into a utf8string record and back out.
#include <fedfs.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "nfs4/utf8_text.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nfs4 {

void assign_utf8(utf8string &u, std::string_view text)
{
	u.utf8string_len = 0;
	u.utf8string_val = nullptr;
	if (text.empty())
		return;
	if (text.size() > UINT_MAX)
		throw std::bad_alloc(); // its length could not be recorded
	char *bytes = calloc_array<char>(text.size());
	std::memcpy(bytes, text.data(), text.size());
	u.utf8string_val = bytes;
	u.utf8string_len = static_cast<u_int>(text.size());
}

std::optional<std::string_view> utf8_text(const utf8string &u) noexcept
{
	int n = static_cast<int>(u.utf8string_len);
	if (n <= 0 || u.utf8string_val == nullptr)
		return std::nullopt;
	std::string_view text(u.utf8string_val, static_cast<std::size_t>(n));
	if (text.find('\0') != std::string_view::npos)
		return std::nullopt;
	return text;
}

} // namespace fedfs::nfs4

using namespace fedfs::nfs4;

extern "C" {

utf8string *str_to_utf8(const char *str, utf8string *u)
{
	if (u == nullptr)
		return nullptr;
	// assign_utf8 empties u before it allocates, so a failure leaves it
	// empty; so does an empty string, which counts as a failure.
	return fedfs::at_boundary<utf8string *>(nullptr, nullptr, [&]() -> utf8string * {
		assign_utf8(*u, str == nullptr ? "" : str);
		return u->utf8string_len == 0 ? nullptr : u;
	});
}

char *utf8_to_str(utf8string *u, uint_t *len, char *buf)
{
	if (u == nullptr)
		return nullptr;
	int n = static_cast<int>(u->utf8string_len);
	if (n <= 0 || u->utf8string_val == nullptr) {
		if (buf != nullptr)
			buf[0] = '\0';
		return nullptr;
	}
	return fedfs::at_boundary<char *>(nullptr, nullptr, [&]() -> char * {
		fedfs::unique_cstr allocated;
		if (buf == nullptr)
			allocated.reset(fedfs::calloc_array<char>(static_cast<std::size_t>(n) + 1));
		char *dest = buf != nullptr ? buf : allocated.get();
		for (int i = 0; i < n; i++) {
			dest[i] = u->utf8string_val[i];
			// A NUL byte has no place in a C string; a buffer keeps
			// what was copied up to it.
			if (dest[i] == '\0')
				return nullptr;
		}
		dest[n] = '\0';
		if (len != nullptr)
			*len = static_cast<uint_t>(n) + 1;
		allocated.release();
		return dest;
	});
}

} // extern "C"
