// SPDX-License-Identifier: MIT
// The keyed hash that tells secrets apart without keeping them: SipHash-2-4
// gives its authors' answers, and a digest tells what was fed, piece by
// piece, from anything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/keyed_hash.h"

namespace fedfs::test {
namespace {

using platform::digest;
using platform::keyed_hasher;

// The reference vectors: key 00 01 ... 0f, message 00 01 ... (length - 1).
TEST(KeyedHash, SipHashGivesTheReferenceAnswers)
{
	const struct {
		int length;
		std::uint64_t hash;
	} cases[] = {
		{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},
		{8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL},
		{63, 0x958a324ceb064572ULL},
	};
	for (const auto &c : cases) {
		std::string message;
		for (int i = 0; i < c.length; ++i)
			message.push_back(static_cast<char>(i));
		EXPECT_EQ(platform::siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
			  c.hash)
			<< c.length << " bytes";
	}
}

// What is fed is hashed as one text: each piece after its length as eight
// bytes, least significant first, zero-padded to a multiple of eight.
TEST(KeyedHash, TheDigestIsSipHashOfThePiecesAndTheirLengths)
{
	const std::vector<std::string> pieces = {"", "a", "twelve bytes", std::string(17, 'x'), "z"};
	std::string stream;
	keyed_hasher h(1, 2, 3, 4);
	for (const auto &p : pieces) {
		for (int i = 0; i < 8; ++i)
			stream.push_back(static_cast<char>(p.size() >> (8 * i)));
		stream += p;
		stream.append((8 - p.size() % 8) % 8, '\0');
		h.add(p);
	}
	EXPECT_EQ(h.finish(), (digest{platform::siphash24(1, 2, stream), platform::siphash24(3, 4, stream)}));
}

digest of(const std::vector<std::string> &pieces)
{
	keyed_hasher h;
	for (const auto &p : pieces)
		h.add(p);
	return h.finish();
}

TEST(KeyedHash, ADigestTellsWhatWasFedPieceByPiece)
{
	EXPECT_EQ(of({"secret", "dn"}), of({"secret", "dn"}));
	const std::vector<std::vector<std::string>> others = {
		{"secret", "dn"}, {"secreT", "dn"}, {"secre", "tdn"}, {"secretdn"},
		{"dn", "secret"}, {"secret", "dn", ""}, {}, {""},
	};
	for (std::size_t i = 0; i < others.size(); ++i)
		for (std::size_t j = i + 1; j < others.size(); ++j)
			EXPECT_NE(of(others[i]), of(others[j])) << i << " and " << j;
}

} // namespace
} // namespace fedfs::test
