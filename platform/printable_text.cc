// SPDX-License-Identifier: MIT
#include "platform/printable_text.h"

#include <cstring>

namespace fedfs::platform {

std::size_t printable_length(std::string_view text) noexcept
{
	if (text.empty())
		return 0;
	const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
	const unsigned char lead = byte(0);
	if (lead < 0x80)
		return lead >= 0x20 && lead != 0x7f ? 1 : 0;
	std::size_t length;
	char32_t code;
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2;
		code = lead & 0x1f;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3;
		code = lead & 0x0f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4;
		code = lead & 0x07;
	} else {
		return 0;
	}
	if (text.size() < length)
		return 0;
	for (std::size_t i = 1; i < length; ++i) {
		if ((byte(i) & 0xc0) != 0x80)
			return 0;
		code = (code << 6) | (byte(i) & 0x3f);
	}
	constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
	if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
	    (code >= 0x80 && code <= 0x9f))
		return 0;
	return length;
}

std::size_t printable_size(std::string_view text) noexcept
{
	std::size_t size = 1;
	for (std::size_t i = 0; i < text.size();) {
		std::size_t n = printable_length(text.substr(i));
		size += n == 0 ? 4 : n;
		i += n == 0 ? 1 : n;
	}
	return size;
}

std::size_t write_printable(std::string_view text, char *out, std::size_t size) noexcept
{
	static constexpr char hex[] = "0123456789abcdef";
	if (size == 0)
		return 0;
	std::size_t at = 0;
	for (std::size_t i = 0; i < text.size();) {
		std::size_t n = printable_length(text.substr(i));
		if (n == 0) {
			if (at + 4 >= size)
				break;
			const auto b = static_cast<unsigned char>(text[i]);
			out[at++] = '\\';
			out[at++] = 'x';
			out[at++] = hex[b >> 4];
			out[at++] = hex[b & 0xf];
			++i;
		} else {
			if (at + n >= size)
				break;
			std::memcpy(out + at, text.data() + i, n);
			at += n;
			i += n;
		}
	}
	out[at] = '\0';
	return at;
}

} // namespace fedfs::platform
