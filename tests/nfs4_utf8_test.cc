// SPDX-License-Identifier: MIT
// Conversions between C strings and utf8string records.
#include <fedfs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/alloc_fault.h"

namespace {

TEST(Nfs4Utf8, StrToUtf8)
{
	utf8string u{};
	ASSERT_EQ(str_to_utf8("abc", &u), &u);
	ASSERT_EQ(u.utf8string_len, 3u);
	EXPECT_EQ(std::string(u.utf8string_val, 3), "abc");
	std::free(u.utf8string_val);

	// The empty string and NULL count as failures and leave u empty,
	// whatever it held.
	for (const char *s : {"", static_cast<const char *>(nullptr)}) {
		utf8string stale{5, reinterpret_cast<char *>(0x10)};
		EXPECT_EQ(str_to_utf8(s, &stale), nullptr);
		EXPECT_EQ(stale.utf8string_len, 0u);
		EXPECT_EQ(stale.utf8string_val, nullptr);
	}
	EXPECT_EQ(str_to_utf8("abc", nullptr), nullptr);
}

TEST(Nfs4Utf8, Utf8ToStrWithoutBuffer)
{
	char abc[] = {'a', 'b', 'c'};
	utf8string u{3, abc};
	uint_t len = 99;
	char *s = utf8_to_str(&u, &len, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(len, 4u);
	std::free(s);

	const struct {
		const char *why;
		utf8string u;
	} no_text[] = {
		{"a NUL byte inside", {3, const_cast<char *>("a\0b")}},
		{"a NUL byte first", {1, const_cast<char *>("\0")}},
		{"length 0", {0, abc}},
		{"no bytes", {3, nullptr}},
		{"a length that is negative as an int", {0x80000000u, abc}},
	};
	for (auto c : no_text) {
		SCOPED_TRACE(c.why);
		len = 99;
		EXPECT_EQ(utf8_to_str(&c.u, &len, nullptr), nullptr);
		EXPECT_EQ(len, 99u) << "length out left alone";
	}
	EXPECT_EQ(utf8_to_str(nullptr, &len, nullptr), nullptr);
}

TEST(Nfs4Utf8, Utf8ToStrIntoBuffer)
{
	char abc[] = {'a', 'b', 'c'};
	utf8string u{3, abc};
	char buf[8];
	std::memset(buf, 'z', sizeof buf);
	uint_t len = 0;
	EXPECT_EQ(utf8_to_str(&u, &len, buf), buf);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(len, 4u);

	// An empty record stores the empty string and gives no text.
	utf8string empty{0, nullptr};
	std::memset(buf, 'z', sizeof buf);
	EXPECT_EQ(utf8_to_str(&empty, &len, buf), nullptr);
	EXPECT_EQ(buf[0], '\0');

	// A NUL byte stops the copy there.
	utf8string with_nul{3, const_cast<char *>("a\0b")};
	std::memset(buf, 'z', sizeof buf);
	EXPECT_EQ(utf8_to_str(&with_nul, &len, buf), nullptr);
	EXPECT_STREQ(buf, "a");

	// A NULL record touches nothing.
	std::memset(buf, 'z', sizeof buf);
	EXPECT_EQ(utf8_to_str(nullptr, &len, buf), nullptr);
	EXPECT_EQ(buf[0], 'z');
}

TEST(Nfs4Utf8, ExhaustedMemory)
{
	fedfs::test::walk_allocation_failures([] {
		utf8string u{};
		bool ok = str_to_utf8("abc", &u) == &u;
		if (!ok) {
			EXPECT_EQ(u.utf8string_len, 0u);
			EXPECT_EQ(u.utf8string_val, nullptr);
		}
		std::free(u.utf8string_val);
		return ok;
	});
	fedfs::test::walk_allocation_failures([] {
		char abc[] = {'a', 'b', 'c'};
		utf8string u{3, abc};
		uint_t len = 99;
		char *s = utf8_to_str(&u, &len, nullptr);
		if (s == nullptr) {
			EXPECT_EQ(len, 99u);
		}
		std::free(s);
		return s != nullptr;
	});
}

} // namespace
