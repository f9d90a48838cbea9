// SPDX-License-Identifier: MIT
// XDR bytes written out by hand, to compare with or to feed to decoders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fedfs::test {

using xdr_bytes_t = std::vector<unsigned char>;

// One big-endian 4-byte unit.
inline void put_u32(xdr_bytes_t &b, std::uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(static_cast<unsigned char>(v >> shift));
}

// One variable-length opaque: length, bytes, zero padding to 4.
inline void put_opaque(xdr_bytes_t &b, const std::string &s)
{
	put_u32(b, static_cast<std::uint32_t>(s.size()));
	b.insert(b.end(), s.begin(), s.end());
	while (b.size() % 4 != 0)
		b.push_back(0);
}

inline xdr_bytes_t units(std::initializer_list<std::uint32_t> values)
{
	xdr_bytes_t b;
	for (std::uint32_t v : values)
		put_u32(b, v);
	return b;
}

} // namespace fedfs::test
