// SPDX-License-Identifier: MIT
// XDR of fs_locations4: encoded, decoded again, and hostile input refused.
#include <fedfs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nfs4/nfs4_xdr.h"
#include "nfs4/xdr_stream.h"
#include "tests/support/nfs4_records.h"
#include "tests/support/xdr_bytes.h"

namespace {

using bytes = fedfs::test::xdr_bytes_t;
using fedfs::test::put_opaque;
using fedfs::test::put_u32;
using fedfs::test::units;
using fedfs::test::location_parts;
using fedfs::test::nfs4_records;
using fedfs::test::text_of;
using fedfs::test::texts_of;

bytes encode(fs_locations4 &locs)
{
	u_long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), &locs);
	bytes b(size);
	fedfs::nfs4::memory_stream stream(reinterpret_cast<char *>(b.data()),
					  static_cast<u_int>(size), XDR_ENCODE);
	EXPECT_TRUE(xdr_fs_locations4(stream.get(), &locs));
	EXPECT_EQ(xdr_getpos(stream.get()), size);
	return b;
}

// The bytes copied to an aligned buffer, or one byte past it: memory
// streams over unaligned buffers work differently inside the XDR library.
struct placed_bytes {
	placed_bytes(const bytes &b, bool unaligned) : storage((b.size() + 8) / 8 + 1)
	{
		data = reinterpret_cast<char *>(storage.data()) + (unaligned ? 1 : 0);
		if (!b.empty())
			std::memcpy(data, b.data(), b.size());
		size = static_cast<u_int>(b.size());
	}
	std::vector<std::uint64_t> storage;
	char *data;
	u_int size;
};

// Decodes into locs (as it is, stale or not); the caller frees locs.
bool decode_into(const bytes &b, fs_locations4 &locs, bool unaligned = false)
{
	placed_bytes placed(b, unaligned);
	fedfs::nfs4::memory_stream stream(placed.data, placed.size, XDR_DECODE);
	return xdr_fs_locations4(stream.get(), &locs);
}

void free_locations(fs_locations4 &locs)
{
	xdr_free(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), &locs);
}

struct plain_location {
	std::vector<std::string> servers;
	std::vector<std::string> rootpath;
	bool operator==(const plain_location &) const = default;
};

std::vector<plain_location> plain(const fs_locations4 &locs)
{
	std::vector<plain_location> out;
	for (u_int i = 0; i < locs.locations.locations_len; i++) {
		const fs_location4 &loc = locs.locations.locations_val[i];
		plain_location p;
		for (u_int j = 0; j < loc.server.server_len; j++)
			p.servers.push_back(text_of(loc.server.server_val[j]));
		p.rootpath = texts_of(loc.rootpath);
		out.push_back(p);
	}
	return out;
}

const std::vector<location_parts> sample_locations = {
	{{"s1", "server-two.example.net"}, {"export", "home"}},
	{{}, {}},
	{{"", std::string("n\0l", 3)}, {"", "x"}},
};
const std::vector<plain_location> sample_plain = {
	{{"s1", "server-two.example.net"}, {"export", "home"}},
	{{}, {}},
	{{"", std::string("n\0l", 3)}, {"", "x"}},
};

TEST(Nfs4Locations, EncodesInFieldOrder)
{
	nfs4_records records;
	fs_locations4 locs = records.locations({"a"}, {{{"s1"}, {"x", "yz"}}});
	bytes want = units({1});
	put_opaque(want, "a");
	put_u32(want, 1); // locations
	put_u32(want, 1); // servers
	put_opaque(want, "s1");
	put_u32(want, 2); // rootpath
	put_opaque(want, "x");
	put_opaque(want, "yz");
	EXPECT_EQ(encode(locs), want);
}

TEST(Nfs4Locations, DecodesWhatWasEncoded)
{
	nfs4_records records;
	fs_locations4 original = records.locations({"root", "dir"}, sample_locations);
	bytes b = encode(original);
	for (bool unaligned : {false, true}) {
		SCOPED_TRACE(unaligned ? "unaligned buffer" : "aligned buffer");
		fs_locations4 decoded{};
		ASSERT_TRUE(decode_into(b, decoded, unaligned));
		EXPECT_EQ(texts_of(decoded.fs_root), (std::vector<std::string>{"root", "dir"}));
		EXPECT_EQ(plain(decoded), sample_plain);
		EXPECT_EQ(encode(decoded), b);
		free_locations(decoded);
	}
}

TEST(Nfs4Locations, DecodeIgnoresStalePointers)
{
	nfs4_records records;
	fs_locations4 original = records.locations({"r"}, sample_locations);
	bytes b = encode(original);
	// Pointers a decode must neither write through nor free.
	auto *stale_components = reinterpret_cast<component4 *>(0x1000);
	auto *stale_locations = reinterpret_cast<fs_location4 *>(0x2000);
	fs_locations4 decoded{{3, stale_components}, {9, stale_locations}};
	ASSERT_TRUE(decode_into(b, decoded));
	EXPECT_EQ(texts_of(decoded.fs_root), std::vector<std::string>{"r"});
	EXPECT_EQ(plain(decoded), sample_plain);
	free_locations(decoded);

	fs_location4 one{{4, reinterpret_cast<utf8str_cis *>(0x3000)},
			 {5, stale_components}};
	bytes single = units({1});
	put_opaque(single, "srv");
	put_u32(single, 0);
	fedfs::nfs4::memory_stream stream(reinterpret_cast<char *>(single.data()),
					  static_cast<u_int>(single.size()), XDR_DECODE);
	ASSERT_TRUE(xdr_fs_location4(stream.get(), &one));
	ASSERT_EQ(one.server.server_len, 1u);
	EXPECT_EQ(text_of(one.server.server_val[0]), "srv");
	EXPECT_EQ(one.rootpath.pathname4_len, 0u);
	EXPECT_EQ(one.rootpath.pathname4_val, nullptr);
	xdr_free(reinterpret_cast<xdrproc_t>(xdr_fs_location4), &one);
}

TEST(Nfs4Locations, TruncatedEncodingsFailAndFreeCleanly)
{
	nfs4_records records;
	fs_locations4 original = records.locations({"root"}, sample_locations);
	bytes b = encode(original);
	for (std::size_t n = 0; n < b.size(); n++) {
		SCOPED_TRACE("truncated to " + std::to_string(n));
		fs_locations4 decoded{};
		EXPECT_FALSE(decode_into(bytes(b.begin(), b.begin() + n), decoded));
		free_locations(decoded); // what the decode allocated: a leak shows
	}
}

TEST(Nfs4Locations, HostileCountsAreRefused)
{
	bytes long_string = units({0, 1, 1, 0x10000});
	long_string.resize(long_string.size() + 64, 'a');
	const struct {
		const char *why;
		bytes xdr;
	} cases[] = {
		{"2^32-1 locations", units({0, 0xffffffffu, 0, 0})},
		{"2^27 locations, 4 GiB of records", units({0, 1u << 27, 0, 0})},
		{"2^32-1 servers", units({0, 1, 0xffffffffu, 0})},
		{"2^28 servers in 16 bytes", units({0, 1, 1u << 28, 0})},
		{"a server name longer than the data", long_string},
		{"a server name over the limit", units({0, 1, 1, 0x10001})},
		{"an fs_root over the limit", units({0x10001})},
		{"root path of 65536 components in 4 bytes", units({0, 1, 0, 0x10000, 0})},
	};
	for (const auto &c : cases) {
		for (bool unaligned : {false, true}) {
			SCOPED_TRACE(std::string(c.why) + (unaligned ? ", unaligned" : ""));
			fs_locations4 decoded{};
			EXPECT_FALSE(decode_into(c.xdr, decoded, unaligned));
			free_locations(decoded);
		}
	}
}

TEST(Nfs4Locations, StdioStreamsDecodeToo)
{
	nfs4_records records;
	fs_locations4 original = records.locations({"r"}, sample_locations);
	bytes b = encode(original);
	FILE *f = fmemopen(b.data(), b.size(), "r");
	ASSERT_NE(f, nullptr);
	XDR xdrs;
	xdrstdio_create(&xdrs, f, XDR_DECODE);
	fs_locations4 decoded{};
	EXPECT_TRUE(xdr_fs_locations4(&xdrs, &decoded));
	EXPECT_EQ(plain(decoded), sample_plain);
	free_locations(decoded);
	xdr_destroy(&xdrs);
	std::fclose(f);
}

TEST(Nfs4Locations, EncodingLimitsOfPathnames)
{
	// Encoding only reads, so every component may share one buffer.
	std::string big(65537, 'x');
	std::vector<component4> components(65537, component4{1, big.data()});
	const struct {
		u_int count;
		u_int length;
		bool encodes;
	} cases[] = {
		{65536, 1, true},
		{65537, 1, false},
		{1, 65536, true},
		{1, 65537, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.count) + " components of " + std::to_string(c.length));
		for (u_int i = 0; i < c.count; i++)
			components[i].utf8string_len = c.length;
		pathname4 pn{c.count, components.data()};
		u_long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_pathname4), &pn);
		EXPECT_EQ(size != 0, c.encodes);
		bytes b(c.encodes ? size : 4u * c.count + c.length + 8);
		fedfs::nfs4::memory_stream stream(reinterpret_cast<char *>(b.data()),
						  static_cast<u_int>(b.size()), XDR_ENCODE);
		EXPECT_EQ(xdr_pathname4(stream.get(), &pn), c.encodes ? 1 : 0);
	}
}

TEST(Nfs4Locations, CountGuardMeasuresWhatRemains)
{
	const struct {
		const char *why;
		bytes xdr;
		u_int unit;
		bool fits;
	} cases[] = {
		{"3 units of 4 in 12 bytes", units({3, 0, 0, 0}), 4, true},
		{"3 units of 4 in 8 bytes", units({3, 0, 0}), 4, false},
		{"0 units in no bytes", units({0}), 8, true},
		{"2^32-1 units of 8", units({0xffffffffu, 0}), 8, false},
		{"a short count is left to the reader", bytes{0, 0}, 4, true},
	};
	for (const auto &c : cases) {
		for (bool unaligned : {false, true}) {
			SCOPED_TRACE(std::string(c.why) + (unaligned ? ", unaligned" : ""));
			placed_bytes placed(c.xdr, unaligned);
			fedfs::nfs4::memory_stream stream(placed.data, placed.size, XDR_DECODE);
			EXPECT_EQ(fedfs::nfs4::count_fits(stream.get(), c.unit), c.fits);
			EXPECT_EQ(xdr_getpos(stream.get()), 0u) << "position kept";
		}
	}
	// Encoding streams are never limited.
	bytes out(4);
	fedfs::nfs4::memory_stream encoding(reinterpret_cast<char *>(out.data()), 4, XDR_ENCODE);
	EXPECT_TRUE(fedfs::nfs4::count_fits(encoding.get(), 4));
}

} // namespace
