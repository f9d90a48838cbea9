// SPDX-License-Identifier: MIT
// Entry DNs hold the UUID as one escaped attribute value.
#include <string>

#include <gtest/gtest.h>
#include <ldap.h>

#include "nsdb/entry_dn.h"

namespace {

using fedfs::nsdb::escape_dn_value;
using fedfs::nsdb::fsl_dn;
using fedfs::nsdb::fsn_dn;

// The RDNs of dn as libldap parses it, each "type=value" with the value
// unescaped; empty when dn is no valid DN.
std::vector<std::string> parse_rdns(const std::string &dn)
{
	LDAPDN parsed = nullptr;
	std::vector<std::string> rdns;
	if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS)
		return rdns;
	for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
		std::string rdn;
		for (int j = 0; parsed[i][j] != nullptr; ++j) {
			const LDAPAVA *ava = parsed[i][j];
			if (j > 0)
				rdn += '+';
			rdn.append(ava->la_attr.bv_val, ava->la_attr.bv_len);
			rdn += '=';
			rdn.append(ava->la_value.bv_val, ava->la_value.bv_len);
		}
		rdns.push_back(rdn);
	}
	ldap_dnfree(parsed);
	return rdns;
}

TEST(EntryDn, WellFormedUuidIsUnchanged)
{
	const char *uuid = "d7ad3bd8-6a4f-11ee-8c99-0242AC120002";
	EXPECT_EQ(escape_dn_value(uuid), uuid);
	EXPECT_EQ(fsn_dn(uuid, "ou=fedfs,o=example"),
		  std::string("fedfsfsnuuid=") + uuid + ",ou=fedfs,o=example");
	EXPECT_EQ(fsl_dn("u2", fsn_dn(uuid, "o=x")),
		  std::string("fedfsfsluuid=u2,fedfsfsnuuid=") + uuid + ",o=x");
}

TEST(EntryDn, AnyTextStaysOneValueAtItsPlace)
{
	struct escape_case {
		const char *name;
		std::string value;
		std::string escaped;
	} const cases[] = {
		{"comma names another parent", "x,ou=evil", "x\\,ou\\=evil"},
		{"plus makes a multi-valued RDN", "x+cn=y", "x\\+cn\\=y"},
		{"trailing backslash eats the separator", "x\\", "x\\\\"},
		{"quotes", "\"x\"", "\\\"x\\\""},
		{"angle brackets and semicolon", "<x>;y", "\\<x\\>\\;y"},
		{"leading hash", "#01", "\\#01"},
		{"inner hash", "a#b", "a#b"},
		{"leading and trailing blanks", " x ", "\\ x\\ "},
		{"inner blank", "a b", "a b"},
		{"single blank", " ", "\\ "},
		{"NUL byte", std::string("a\0b", 3), "a\\00b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(escape_dn_value(c.value), c.escaped);
		auto rdns = parse_rdns(fsn_dn(c.value, "ou=fedfs,o=example"));
		ASSERT_EQ(rdns.size(), 3u);
		EXPECT_EQ(rdns[0], "fedfsfsnuuid=" + c.value);
		EXPECT_EQ(rdns[1], "ou=fedfs");
		EXPECT_EQ(rdns[2], "o=example");
	}
}

TEST(EntryDn, FslBelowItsFsn)
{
	auto rdns = parse_rdns(fsl_dn("a,b", fsn_dn("c\\", "o=example")));
	EXPECT_EQ(rdns, (std::vector<std::string>{"fedfsfsluuid=a,b",
						  "fedfsfsnuuid=c\\", "o=example"}));
}

} // namespace
