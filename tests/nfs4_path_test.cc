// SPDX-License-Identifier: MIT
// Text paths to pathname4 records and XDR bytes, and back.
#include <fedfs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/alloc_fault.h"
#include "tests/support/nfs4_records.h"
#include "tests/support/xdr_bytes.h"

namespace {

using bytes = fedfs::test::xdr_bytes_t;
using fedfs::test::put_opaque;
using fedfs::test::put_u32;
using fedfs::test::units;
using fedfs::test::texts_of;

// The encoding of path2xdr, or nullopt when it reports failure.
std::optional<bytes> encode(const char *path)
{
	char *out = nullptr;
	int n = path2xdr(path, &out);
	if (n == 0) {
		EXPECT_EQ(out, nullptr) << "out written on failure";
		return std::nullopt;
	}
	bytes b(out, out + n);
	std::free(out);
	return b;
}

std::optional<std::string> decode(const bytes &b)
{
	char *text = xdr2path(reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()));
	if (text == nullptr)
		return std::nullopt;
	std::string s(text);
	std::free(text);
	return s;
}

std::vector<std::string> split(const char *path)
{
	pathname4 pn{7, reinterpret_cast<component4 *>(0x10)}; // stale on entry
	int n = make_pathname4(path, &pn);
	std::vector<std::string> out = texts_of(pn);
	EXPECT_EQ(n, static_cast<int>(out.size()));
	if (n == 0) {
		EXPECT_EQ(pn.pathname4_val, nullptr);
	}
	free_pathname4(&pn);
	return out;
}

bytes pathname_xdr(const std::vector<std::string> &components)
{
	bytes b;
	put_u32(b, static_cast<std::uint32_t>(components.size()));
	for (const std::string &c : components)
		put_opaque(b, c);
	return b;
}

const bytes export_home = {0, 0, 0, 2, 0, 0, 0, 6, 'e', 'x', 'p', 'o', 'r', 't', 0, 0,
			   0, 0, 0, 4, 'h', 'o', 'm', 'e'};

TEST(Nfs4Path, EquivalentSpellingsOfExportHomeGiveTheSame24Bytes)
{
	for (const char *path : {"/export/home", "export/home", "//export//home/", "export/home/"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(split(path), (std::vector<std::string>{"export", "home"}));
		std::optional<bytes> b = encode(path);
		ASSERT_TRUE(b);
		EXPECT_EQ(*b, export_home);
	}
	EXPECT_EQ(decode(export_home), "/export/home");
}

TEST(Nfs4Path, PathsWithoutComponentsEncodeAsFourZeroBytes)
{
	for (const char *path : {"", "/", "///", "\n", "/\n/", static_cast<const char *>(nullptr)}) {
		SCOPED_TRACE(path == nullptr ? "NULL" : path);
		EXPECT_TRUE(split(path).empty());
		std::optional<bytes> b = encode(path);
		ASSERT_TRUE(b);
		EXPECT_EQ(*b, (bytes{0, 0, 0, 0}));
	}
	EXPECT_EQ(decode(bytes{0, 0, 0, 0}), "");
}

TEST(Nfs4Path, SplitRules)
{
	const struct {
		const char *why;
		const char *path;
		std::vector<std::string> components;
	} cases[] = {
		{"a newline that ends a component ends the path", "a\nb", {"a"}},
		{"a newline after a separator is skipped", "/a/\nb", {"a", "b"}},
		{"a leading newline is skipped", "\n/a", {"a"}},
		{"the rest after the ending newline is ignored", "a/b\n/c/d", {"a", "b"}},
		{"dots are ordinary components", "./../a", {".", "..", "a"}},
		{"no escaping", "a\\/b", {"a\\", "b"}},
		{"other bytes are ordinary", "a b\t/\x01\xff", {"a b\t", "\x01\xff"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		EXPECT_EQ(split(c.path), c.components);
	}
	// Components longer than 255 bytes convert whole too.
	for (std::size_t n : {255u, 256u, 1000u}) {
		SCOPED_TRACE(n);
		std::string long_one(n, 'q');
		EXPECT_EQ(split(("/a/" + long_one + "/b").c_str()),
			  (std::vector<std::string>{"a", long_one, "b"}));
		std::optional<bytes> b = encode(("/" + long_one).c_str());
		ASSERT_TRUE(b);
		EXPECT_EQ(decode(*b), "/" + long_one);
	}
	EXPECT_EQ(make_pathname4("/a", nullptr), 0);
}

TEST(Nfs4Path, EncodingLimitsOfComponentsAndCounts)
{
	std::string path;
	for (int i = 0; i < 65536; i++)
		path += "/c";
	std::optional<bytes> b = encode(path.c_str());
	ASSERT_TRUE(b) << "65536 components encode";
	EXPECT_EQ(b->size(), 4u + 65536u * 8u);
	EXPECT_EQ(decode(*b), path) << "and decode";
	EXPECT_FALSE(encode((path + "/c").c_str())) << "65537 components do not";

	std::string big(65536, 'x');
	b = encode(("/" + big).c_str());
	ASSERT_TRUE(b) << "a component of 65536 bytes encodes";
	EXPECT_EQ(b->size(), 8u + 65536u);
	EXPECT_EQ(decode(*b), "/" + big);
	EXPECT_FALSE(encode(("/" + big + "x").c_str())) << "one of 65537 does not";
}

TEST(Nfs4Path, DecodingLimitsOfComponentsAndCounts)
{
	std::vector<std::string> many(65536, "c");
	EXPECT_TRUE(decode(pathname_xdr(many)));
	many.push_back("c");
	EXPECT_FALSE(decode(pathname_xdr(many))) << "65537 components";

	EXPECT_TRUE(decode(pathname_xdr({std::string(65536, 'x')})));
	EXPECT_FALSE(decode(pathname_xdr({std::string(65537, 'x')}))) << "65537 bytes";
}

TEST(Nfs4Path, ComponentsWithoutTextAreSkipped)
{
	EXPECT_EQ(decode(pathname_xdr({"x", std::string("a\0b", 3), "z"})), "/x/z");
	EXPECT_EQ(decode(pathname_xdr({"x", "", "z"})), "/x/z");
	EXPECT_EQ(decode(pathname_xdr({"", std::string(1, '\0')})), "");
}

TEST(Nfs4Path, BadXdrIsRejected)
{
	for (std::size_t n = 0; n < export_home.size(); n++) {
		SCOPED_TRACE("truncated to " + std::to_string(n));
		EXPECT_FALSE(decode(bytes(export_home.begin(), export_home.begin() + n)));
	}
	struct bad_case {
		const char *why;
		bytes xdr;
	};
	std::vector<bad_case> cases;
	auto with = [](std::initializer_list<std::uint32_t> values, std::size_t pad = 0) {
		bytes b = units(values);
		b.resize(b.size() + pad, 'a');
		return b;
	};
	cases.push_back({"count of 2^32-1 with no components", with({0xffffffffu})});
	cases.push_back({"count of 65536 with two components", with({65536, 1, 'a' << 24, 1, 'b' << 24})});
	cases.push_back({"count over the limit", with({65537})});
	cases.push_back({"length of 2^32-1", with({1, 0xffffffffu}, 16)});
	cases.push_back({"length of 65536 over 16 bytes", with({1, 65536}, 16)});
	cases.push_back({"length without its padding", with({1, 5}, 5)});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		EXPECT_FALSE(decode(c.xdr));
	}
	EXPECT_EQ(xdr2path(nullptr, 4), nullptr);
	EXPECT_EQ(xdr2path(reinterpret_cast<const char *>(export_home.data()), -1), nullptr);
}

TEST(Nfs4Path, ExhaustedMemoryIsAFailureNeverAnotherPath)
{
	using fedfs::test::walk_allocation_failures;
	walk_allocation_failures([] {
		char *out = nullptr;
		int n = path2xdr("/export/home", &out);
		if (n == 0) {
			EXPECT_EQ(out, nullptr);
			return false;
		}
		EXPECT_EQ(bytes(out, out + n), export_home);
		std::free(out);
		return true;
	});
	walk_allocation_failures([] {
		pathname4 pn{};
		int n = make_pathname4("/a/b/c", &pn);
		if (n == 0) {
			EXPECT_EQ(pn.pathname4_len, 0u);
			EXPECT_EQ(pn.pathname4_val, nullptr);
		}
		free_pathname4(&pn);
		return n == 3;
	});
	walk_allocation_failures([] { return decode(export_home) == "/export/home"; });
}

TEST(Nfs4Path, BadArgumentsOfPath2xdr)
{
	EXPECT_EQ(path2xdr("/a", nullptr), 0);
}

} // namespace
