// SPDX-License-Identifier: MIT
// FSN UUIDs as the caches and the flights of their misses key them: without
// regard to letter case, as RFC 9562 reads a UUID and the directory matches
// fedfsFsnUuid, so that "A823..." and "a823..." are one key.  Only ASCII
// letters fold.  Nothing here allocates: a flush must not fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fedfs::nsdb {

constexpr char ascii_lower(char c) noexcept
{
	return static_cast<char>(c + ((c >= 'A' && c <= 'Z') ? 'a' - 'A' : 0));
}

// Whether two UUID texts are one UUID.  The texts of a hit are mostly
// spelt alike: bytes are compared first, case folded only when they differ.
inline bool same_uuid(std::string_view a, std::string_view b) noexcept
{
	if (a == b)
		return true;
	if (a.size() != b.size())
		return false;
	unsigned differ = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
		differ |= static_cast<unsigned char>(ascii_lower(a[i]) ^ ascii_lower(b[i]));
	return differ == 0;
}

// Copies text lower-cased to out, which has room for text.size() bytes.
inline void copy_lowered(std::string_view text, char *out) noexcept
{
	std::transform(text.begin(), text.end(), out, ascii_lower);
}

// A hash that both spellings of a UUID share: MurmurHash64A of the text
// with bit 0x20 of every byte cleared, which in ASCII is letter case and
// nothing else a UUID's digits, letters and '-' tell apart by.  Other
// texts that differ in that bit alone hash alike and same_uuid() tells
// them apart.  Eight bytes at a time, without a copy: a hit hashes its key.
inline std::uint64_t uuid_hash(std::string_view text) noexcept
{
	constexpr std::uint64_t fold = ~0x2020202020202020ULL;
	constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
	constexpr int r = 47;
	std::uint64_t h = text.size() * m;
	const char *p = text.data();
	std::size_t n = text.size();
	for (; n >= 8; p += 8, n -= 8) {
		std::uint64_t k;
		std::memcpy(&k, p, 8);
		k = (k & fold) * m;
		k ^= k >> r;
		h = (h ^ (k * m)) * m;
	}
	if (n > 0) {
		std::uint64_t k = 0;
		for (std::size_t i = 0; i < n; ++i)
			k |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
		h = (h ^ (k & fold)) * m;
	}
	h ^= h >> r;
	h *= m;
	h ^= h >> r;
	return h;
}

} // namespace fedfs::nsdb
