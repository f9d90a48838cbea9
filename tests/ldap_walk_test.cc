// SPDX-License-Identifier: MIT
// The BER elements an entry's attributes are read from, byte by byte: the
// forms of tags and lengths liblber takes, and every truncated or oversized
// form refused without a byte read outside the given contents (each case
// sits in a heap block of its exact size, so that AddressSanitizer sees any
// read past it).  Attribute names compared without regard to case.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nsdb/ldap_walk.h"

namespace {

using fedfs::nsdb::ber_elements;

// The contents of each element in turn, or nullopt once one is refused.
std::vector<std::optional<std::string>> read_all(const std::string &bytes)
{
	std::vector<char> block(bytes.begin(), bytes.end());
	berval whole{block.size(), block.data()};
	ber_elements elements(whole);
	std::vector<std::optional<std::string>> out;
	while (!elements.empty()) {
		berval content{0, nullptr};
		if (!elements.next(content)) {
			out.push_back(std::nullopt);
			break;
		}
		out.push_back(std::string(content.bv_val, content.bv_len));
	}
	return out;
}

TEST(BerElements, ReadsEveryFormLiblberTakesAndRefusesTheRest)
{
	using elements = std::vector<std::optional<std::string>>;
	const std::string nine_bytes(9, '\x01');
	struct row {
		const char *name;
		std::string bytes;
		elements expected;
	} const rows[] = {
		{"short lengths, an empty element", std::string("\x04\x03" "abc\x04\x00", 7),
		 {"abc", ""}},
		{"long form, one byte", "\x04\x81\x03" "abc", {"abc"}},
		{"long form, two bytes", std::string("\x31\x82\x00\x02" "ab", 6), {"ab"}},
		{"tag of three bytes", "\x1f\x81\x05\x02" "hi", {"hi"}},
		{"tag of eight bytes", "\x1f\x81\x81\x81\x81\x81\x81\x05\x01" "x", {"x"}},
		{"tag of nine bytes", "\x1f\x81\x81\x81\x81\x81\x81\x81\x05\x01" "x", {std::nullopt}},
		{"tag that never ends", "\x1f\x81\x81", {std::nullopt}},
		{"tag and no length", "\x04", {std::nullopt}},
		{"long tag and no length", "\x1f\x05", {std::nullopt}},
		{"indefinite length", "\x30\x80" "ab", {std::nullopt}},
		{"length past the end", "\x04\x05" "abc", {std::nullopt}},
		{"long length cut short", std::string("\x04\x82\x00", 3), {std::nullopt}},
		{"length of nine bytes", "\x04\x89" + nine_bytes, {std::nullopt}},
		{"length of eight bytes beyond any block",
		 "\x04\x88\xff\xff\xff\xff\xff\xff\xff\xff" "ab", {std::nullopt}},
		{"a good element, then a bad one", "\x04\x01" "a\x04\x02" "b", {"a", std::nullopt}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(read_all(r.bytes), r.expected);
	}
}

TEST(SameAttribute, LettersMatchInEitherCaseAndNothingElseDoes)
{
	using fedfs::nsdb::same_attribute;
	EXPECT_TRUE(same_attribute("fedfsNfsURI", "FEDFSnfsuri"));
	EXPECT_TRUE(same_attribute("x-a1;b", "X-A1;B"));
	EXPECT_FALSE(same_attribute("fedfsNfsURI", "fedfsNfsURL"));
	EXPECT_FALSE(same_attribute("fedfsNfsURI", "fedfsNfsUR"));
	// Bytes one case bit apart that are no letters: '@' and '`', '[' and
	// '{', '-' and CR, '1' and 0x11, and bytes beyond ASCII.
	EXPECT_FALSE(same_attribute("a@", "a`"));
	EXPECT_FALSE(same_attribute("a[", "a{"));
	EXPECT_FALSE(same_attribute("a-", "a\r"));
	EXPECT_FALSE(same_attribute("a1", "a\x11"));
	EXPECT_FALSE(same_attribute("a\xc1", "a\xe1"));
}

} // namespace
