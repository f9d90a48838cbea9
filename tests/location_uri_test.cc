// SPDX-License-Identifier: MIT
// Location URIs: what the builders write, how both forms read (the builders'
// "//" form and RFC 7532's percent-encoded URIs), and paths coming back as
// typed through a write and a read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fedfs.h"
#include "nsdb/record_arrays.h"
#include "nsdb/uri_decode.h"

namespace {

using fedfs::nsdb::new_record;

std::string gen_uri(const std::string &host, const std::string &path)
{
	char *uri = nsdb_gen_uri("nfs", host.c_str(), path.c_str());
	EXPECT_NE(uri, nullptr);
	std::string out = uri != nullptr ? uri : "";
	std::free(uri);
	return out;
}

// A character a URI may hold outside a percent-encoding.
bool uri_character(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) ||
	       std::string_view("-._~!$&'()*+,;=:@/%[]").find(c) != std::string_view::npos;
}

TEST(LocationUri, WrittenWithEverythingAUriForbidsEncoded)
{
	struct row {
		const char *host, *path, *uri;
	} const rows[] = {
		{"h?x#y", "/p", "nfs://h%3Fx%23y//p"},
		{"server", "/a b/c?d#e", "nfs://server//a%20b/c%3Fd%23e"},
		{"server", "/100%/x", "nfs://server//100%25/x"},
		{"server", "/caf\xc3\xa9", "nfs://server//caf%C3%A9"},
		{"server", "/a[1]\t\"<>\\^`{|}", "nfs://server//a%5B1%5D%09%22%3C%3E%5C%5E%60%7B%7C%7D"},
		{"server", "/keep:@!$&'()*+,;=-._~", "nfs://server//keep:@!$&'()*+,;=-._~"},
		{"server:2049", "/export", "nfs://server:2049//export"},
		{"server:20490", "/export", "nfs://server:20490//export"},
		{"server:http", "/export", "nfs://server%3Ahttp//export"},
		{"2001:db8::1", "/vol", "nfs://[2001:db8::1]//vol"},
		{"[2001:db8::1]:2050", "/vol", "nfs://[2001:db8::1]:2050//vol"},
		{"fe80::1%eth0", "/vol", "nfs://[fe80::1%25eth0]//vol"},
		{"a:b:c", "/vol", "nfs://a%3Ab%3Ac//vol"},
		{"x ldap://y", "/p", "nfs://x%20ldap%3A%2F%2Fy//p"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.host) + " " + r.path);
		std::string uri = gen_uri(r.host, r.path);
		EXPECT_EQ(uri, r.uri);
		EXPECT_TRUE(std::all_of(uri.begin(), uri.end(), uri_character)) << uri;
	}
}

struct read {
	std::optional<std::string> host, path;
	bool operator==(const read &) const = default;
};

void PrintTo(const read &r, std::ostream *os)
{
	*os << (r.host ? "\"" + *r.host + "\"" : "(none)") << " "
	    << (r.path ? "\"" + *r.path + "\"" : "(none)");
}

std::optional<std::string> field(const char *text)
{
	return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

read nfs_read(const std::string &uri)
{
	auto fsl = new_record<nsdb_entry>();
	fedfs::nsdb::apply_location(*fsl, uri, fedfs::nsdb::URI_NFS);
	return {field(fsl->host), field(fsl->path)};
}

TEST(LocationUri, BothFormsRead)
{
	struct row {
		const char *uri;
		read expected;
	} const rows[] = {
		// The builders' form, as it always read.
		{"nfs://server//export/home", {"server", "/export/home"}},
		{"nfs://server///export", {"server", "//export"}},
		{"nfs://server//", {"server", "/"}},
		{"nfs://server//export/a:b", {"server", "/export/a:b"}},
		{"nfs://server:20490//a:b:c", {"server:20490", "/a:b:c"}},
		// RFC 7532's form: a port, percent-encoded UTF-8, IPv6 literals.
		{"nfs://host/export/data", {"host", "/export/data"}},
		{"nfs://host:2049//export/a%20b", {"host", "/export/a b"}},
		{"nfs://host:2049/export/a%20b", {"host", "/export/a b"}},
		{"NFS://Host:02049/x", {"Host", "/x"}},
		{"nfs://host:/x", {"host", "/x"}},
		{"nfs://host", {"host", "/"}},
		{"nfs://host:20490/x%2Fy", {}}, // a "/" inside a component: refused
		{"nfs://h%3Fx%23y//p", {"h?x#y", "/p"}},
		{"nfs://server/caf%C3%A9/%e2%82%ac", {"server", "/caf\xc3\xa9/\xe2\x82\xac"}},
		{"nfs://[2001:db8::1]/vol", {"2001:db8::1", "/vol"}},
		{"nfs://[2001:db8::1]:2049//vol", {"2001:db8::1", "/vol"}},
		{"nfs://[2001:db8::1]:2050/vol", {"[2001:db8::1]:2050", "/vol"}},
		{"nfs://[fe80::1%25eth0]/vol", {"fe80::1%eth0", "/vol"}},
		// Not URIs: read as the builders wrote them before they encoded.
		{"nfs://h?x#y//p", {"h?x#y", "/p"}},
		{"nfs://server//100%/x", {"server", "/100%/x"}},
		{"nfs://server//a%00b", {"server", "/a%00b"}},
		{"nfs://2001:db8::1//vol", {"2001:db8::1", "/vol"}},
		{"nfs://server:99999//x", {"server:99999", "/x"}},
		{"nfs://user@server//x", {"user@server", "/x"}},
		{"nfs://[nonsense]//x", {"[nonsense]", "/x"}},
		{"x nfs://a//b", {"a", "/b"}},
		// A labeledURI's label is no part of the location, but a space the
		// builders wrote into a path stays in it.
		{"nfs://server/export/data label text", {"server", "/export/data"}},
		{"nfs://server//a b", {"server", "/a b"}},
		// No form: nothing read.
		{"nfs://server/a%zz b", {}},
		{"nfs://h/p?x", {}},
		{"nfs:/server//x", {}},
		{"smb://server//x", {}},
		{"", {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.uri);
		EXPECT_EQ(nfs_read(r.uri), r.expected);
	}
}

TEST(LocationUri, SharesRead)
{
	struct row {
		const char *uri;
		std::optional<std::string> host, share;
	} const rows[] = {
		{"smb://server//public", "server", "public"},
		{"smb://server/pub%20lic", "server", "pub lic"},
		{"smb://server:445/public", "server", "public"},
		{"smb://server:2049/public", "server:2049", "public"},
		{"smb://server//pub lic", "server", "pub lic"},
		{"smb://server/public", "server", "public"},
		{"nfs://server//public", {}, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.uri);
		auto fsl = new_record<nsdb_entry>();
		fedfs::nsdb::apply_location(*fsl, r.uri, fedfs::nsdb::URI_SMB);
		EXPECT_EQ(field(fsl->host), r.host);
		EXPECT_EQ(field(fsl->share), r.share);
		EXPECT_FALSE(fsl->path);
	}
}

// A URI's path whose components, decoded, are not all names is refused,
// the record untouched; the builders' own "//" form without a
// percent-escape in its path reads as it always did.
TEST(LocationUri, PathsThatDecodeToNoPathAreRefused)
{
	struct row {
		const char *uri;
		fedfs::nsdb::uri_type kind;
		const char *why; // nullptr: read
	} const rows[] = {
		{"nfs://fs1/export/%2E%2E/%2E%2E/etc%2Fshadow%0Ahidden%1B%5B2J", fedfs::nsdb::URI_NFS,
		 "a \".\" or \"..\" component"},
		{"nfs://h/export/../etc", fedfs::nsdb::URI_NFS, "a \".\" or \"..\" component"},
		{"nfs://h/./x", fedfs::nsdb::URI_NFS, "a \".\" or \"..\" component"},
		{"nfs://h/x/%2e", fedfs::nsdb::URI_NFS, "a \".\" or \"..\" component"},
		{"nfs://h//x%20y/..", fedfs::nsdb::URI_NFS, "a \".\" or \"..\" component"},
		{"nfs://h/etc%2Fshadow", fedfs::nsdb::URI_NFS, "a \"/\" inside a component (%2F)"},
		{"nfs://h//etc%2fshadow", fedfs::nsdb::URI_NFS, "a \"/\" inside a component (%2F)"},
		{"nfs://h/a%0Ab", fedfs::nsdb::URI_NFS, "a control character"},
		{"nfs://h:2049//a%1B%5B2J", fedfs::nsdb::URI_NFS, "a control character"},
		{"nfs://h/a%7F", fedfs::nsdb::URI_NFS, "a control character"},
		{"nfs://h/%2E%2E label", fedfs::nsdb::URI_NFS, "a \".\" or \"..\" component"},
		{"smb://h/pub%2Flic", fedfs::nsdb::URI_SMB, "a \"/\" inside a component (%2F)"},
		{"smb://h/..", fedfs::nsdb::URI_SMB, "a \".\" or \"..\" component"},
		// Read: names only, or the builders' form without an escape.
		{"nfs://h/a.b/..c/.../x%2E", fedfs::nsdb::URI_NFS, nullptr},
		{"nfs://h/export/", fedfs::nsdb::URI_NFS, nullptr},
		{"nfs://h//export/../x", fedfs::nsdb::URI_NFS, nullptr},
		{"nfs://h//./x//", fedfs::nsdb::URI_NFS, nullptr},
		{"nfs://h//a%00b", fedfs::nsdb::URI_NFS, nullptr},
		{"nfs://h//a\x1b[2J", fedfs::nsdb::URI_NFS, nullptr},
		{"nfs://h%2Fx/p", fedfs::nsdb::URI_NFS, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.uri);
		auto fsl = new_record<nsdb_entry>();
		fsl->host = strdup("kept");
		fsl->path = strdup("kept");
		fsl->share = strdup("kept");
		const char *why = nullptr;
		auto outcome = fedfs::nsdb::apply_location(*fsl, r.uri, r.kind, &why);
		if (r.why == nullptr) {
			EXPECT_EQ(outcome, fedfs::nsdb::location_read::read);
			EXPECT_EQ(why, nullptr);
			continue;
		}
		EXPECT_EQ(outcome, fedfs::nsdb::location_read::refused);
		EXPECT_STREQ(why, r.why);
		EXPECT_STREQ(fsl->host, "kept");
		EXPECT_STREQ(fsl->path, "kept");
		EXPECT_STREQ(fsl->share, "kept");
	}
	// A control character the builders encode does not come back.
	EXPECT_EQ(nfs_read(gen_uri("server", "/a\nb")), read{});
}

TEST(LocationUri, PathsComeBackAsTyped)
{
	const char *hosts[] = {"server", "h?x#y", "server:20490", "2001:db8::1",
			       "[2001:db8::1]:2050", "fe80::1%eth0", "a:b:c", "caf\xc3\xa9 x", ""};
	const char *paths[] = {"/export/home", "//export", "/",
			       "/a b/%41%zz/?#/[x]", "/caf\xc3\xa9/\xff",
			       "/x:y@z/./../~", "/trailing/"};
	for (const char *host : hosts) {
		for (const char *path : paths) {
			std::string uri = gen_uri(host, path);
			SCOPED_TRACE(uri);
			EXPECT_EQ(nfs_read(uri), (read{host, path}));
		}
	}
	// A path without its leading slash, and a port the scheme has anyway.
	EXPECT_EQ(nfs_read(gen_uri("server", "export")), (read{"server", "/export"}));
	EXPECT_EQ(nfs_read(gen_uri("server", "")), (read{"server", "/"}));
	EXPECT_EQ(nfs_read(gen_uri("server:2049", "/x")), (read{"server", "/x"}));
}

} // namespace
