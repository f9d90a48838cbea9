// SPDX-License-Identifier: MIT
// A naming context found inside an NCE's DN as LDAP compares DNs: case,
// spaces, escapes, quoted and multi-valued RDNs, its place in the DN, and
// texts that are no DN.  (The server tests, list_nces_test, see what a
// directory keeps; this table sees the spellings it would not keep.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nsdb/dn_match.h"

namespace fedfs::nsdb {
namespace {

struct dn_case {
	const char *dn;
	const char *context;
	std::optional<std::string> prefix; // nothing: the context is not in the DN
};

TEST(dn_match_test, PrefixInFrontOfTheNamingContext)
{
	const std::vector<dn_case> cases{
		{"ou=fedfs,o=example", "o=example", "ou=fedfs"},
		{"o=example", "O=Example", ""},
		// Types and values in any case; the prefix in the DN's spelling.
		{"OU=FedFS,O=EXAMPLE", "o=example", "OU=FedFS"},
		// Spaces around separators and runs of inner spaces.
		{"ou=fedfs , o = Ex   ample ", "o=Ex ample", "ou=fedfs"},
		{"ou=a\\ , o=example", "o=example", "ou=a\\ "},
		// Escapes, hex and plain, and quoted values of older DNs.
		{"ou=fedfs,o=\\45xample", "o=example", "ou=fedfs"},
		{"ou=fedfs,o=\"Example\"", "o=example", "ou=fedfs"},
		{"ou=a\\,o=example,o=example", "o=example", "ou=a\\,o=example"},
		{"ou=a\\2Co=example,o=example", "o=example", "ou=a\\2Co=example"},
		// ';' between RDNs, as older DNs write it.
		{"cn=a;o=example", "o=example", "cn=a"},
		// Multi-valued RDNs, their values in any order.
		{"ou=x,cn=c+ou=b", "ou=B+cn=C", "ou=x"},
		{"ou=b+cn=c,o=example", "o=example", "ou=b+cn=c"},
		// The context as the last RDNs wins over its text earlier on; a
		// context only inside the DN is found at its first place.
		{"ou=a,o=examplex,o=example", "o=example", "ou=a,o=examplex"},
		{"ou=a,o=example,ou=b,o=example", "o=example", "ou=a,o=example,ou=b"},
		{"ou=a,o=example,dc=x", "o=example", "ou=a"},
		// The empty naming context (the root) holds every DN.
		{"ou=fedfs,o=example", "", "ou=fedfs,o=example"},
		// Not there.
		{"ou=fedfs,o=elsewhere", "o=example", std::nullopt},
		{"o=example", "ou=fedfs,o=example", std::nullopt},
		{"ou=fedfs,o=examples", "o=example", std::nullopt},
		// An OID is not its name, and a BER value is not its string (no
		// schema to say so).
		{"ou=fedfs,2.5.4.10=example", "o=example", std::nullopt},
		{"ou=fedfs,o=#04076578616d706c65", "o=example", std::nullopt},
		// No DN.
		{"not a dn", "o=example", std::nullopt},
		{"ou=fedfs,o=example\\", "o=example", std::nullopt},
		{"ou=fedfs,,o=example", "o=example", std::nullopt},
		{"ou=fedfs,o=#123", "o=example", std::nullopt},
	};
	for (const dn_case &c : cases) {
		SCOPED_TRACE(std::string(c.dn) + " below " + c.context);
		EXPECT_EQ(prefix_before_context(c.dn, c.context), c.prefix);
	}
}

} // namespace
} // namespace fedfs::nsdb
