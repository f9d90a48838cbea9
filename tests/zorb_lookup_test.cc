// SPDX-License-Identifier: MIT
// Reading client settings: credential group names, the stored-value rules
// of each property, the defaults with their environment overrides, the
// loopback flag and the security type numbers.
#include <fedfs.h>

#include <syslog.h>

#include <gtest/gtest.h>

#include "settings/stored_settings.h"
#include "settings/zorb_group_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/repository_seed.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs;
using namespace fedfs::test;
using fedfs::platform::property_value;

namespace {

TEST(CredentialGroupName, FollowsTheNamingRule)
{
	const struct {
		const char *host;
		int port;
		const char *name;
	} cases[] = {
		{"10.0.0.1", 389, "cred_10_0_0_1_389"},
		{"a.b,x=y", 636, "cred_a_b_x_y_636"},
		{"NSDB.Example.COM", 389, "cred_NSDB_Example_COM_389"}, // case kept
		{"host", -1, "cred_host_-1"},
		{"h", -123456789, "cred_h_-12345678"}, // port text cut to 9 chars
		{"h", 65535, "cred_h_65535"},
		{"a:b/c-d_e", 1, "cred_a:b/c-d_e_1"}, // only , . = change
		{"", 0, "cred__0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.host);
		EXPECT_EQ(settings::fedfs_zorb_get_pg(c.host, c.port), c.name);
	}
}

nsdb_info_t record(const char *binddn, const char *bindpw, const char *nce,
		   const char *certpath, const char *sectype)
{
	return nsdb_info_t{const_cast<char *>(binddn), const_cast<char *>(bindpw),
			   const_cast<char *>(nce), const_cast<char *>(certpath),
			   const_cast<char *>(sectype)};
}

TEST(ZorbLookup, ReadsBackWhatWasStored)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=admin,dc=example", "s3cret", "o=fedfs",
				"/etc/ca.pem", "FEDFS_SEC_TLS");
	ASSERT_EQ(fedfs_zorb_update("nsdb.example.net", 389, &in), 0);

	owned_info out(fedfs_zorb_lookup("nsdb.example.net", 389, 0));
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(field(out->binddn), "cn=admin,dc=example");
	EXPECT_EQ(field(out->bindpw), "s3cret");
	EXPECT_EQ(field(out->nce), "o=fedfs");
	EXPECT_EQ(field(out->certpath), "/etc/ca.pem");
	EXPECT_EQ(field(out->sectype), "FEDFS_SEC_TLS");

	// Another port is another NSDB.
	EXPECT_EQ(owned_info(fedfs_zorb_lookup("nsdb.example.net", 636, 0)), nullptr);
}

// The name rule maps several hosts to one group name: the group's stored
// host and port decide whose settings it holds, compared as DNS names.
TEST(ZorbLookup, HostsWithTheSameGroupNameDoNotShareSettings)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=right", "right-pw", "o=a", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("nsdb.example.org", 389, &in), 0);
	for (const char *other : {"nsdb_example_org", "nsdb,example=org", "nsdb.example_org"}) {
		SCOPED_TRACE(other);
		log_capture log;
		EXPECT_EQ(owned_info(fedfs_zorb_lookup(other, 389, 0)), nullptr);
		EXPECT_TRUE(log.contains("pg cred_nsdb_example_org_389 holds the settings of "
					 "nsdb.example.org:389, not of " +
					 std::string(other) + ":389; they are not used"));
		settings::connection_settings got;
		EXPECT_EQ(settings::read_connection_settings(other, 389, got),
			  settings::read_result::nothing_stored);
		EXPECT_EQ(got.credentials.bindpw, nullptr);

		// Neither stored over it nor deleted in its name.
		nsdb_info_t theirs = record("cn=wrong", "wrong-pw", "o=b", nullptr, nullptr);
		EXPECT_EQ(fedfs_zorb_update(other, 389, &theirs), -1);
		EXPECT_TRUE(log.contains("holds the settings of another NSDB, nsdb.example.org:389"));
		EXPECT_EQ(fedfs_zorb_delete(other, 389), -1);
	}
	for (const char *same : {"NSDB.example.org", "nsdb.example.org.", "NSDB.EXAMPLE.ORG."}) {
		SCOPED_TRACE(same);
		owned_info out(fedfs_zorb_lookup(same, 389, 0));
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(field(out->bindpw), "right-pw");
	}
	EXPECT_EQ(owned_info(fedfs_zorb_lookup("nsdb.example.org", 3890, 0)), nullptr);
	EXPECT_EQ(fedfs_zorb_delete("NSDB.Example.Org.", 389), 0);
	EXPECT_EQ(owned_info(fedfs_zorb_lookup("nsdb.example.org", 389, 0)), nullptr);
}

// A group stored before, named for the host's spelling, is still read
// under that spelling; a new write goes to the group named for the DNS
// form, which is read first from then on.
TEST(ZorbLookup, GroupsNamedForTheGivenSpellingAreStillRead)
{
	scoped_repository repo;
	auto text = [](const char *s) { return property_value{std::string(s)}; };
	seed_group("cred_NSDB_Example_org_389", "application",
		   {{"hostname", text("NSDB.Example.org")}, {"port", text("389")},
		    {"nce", text("o=old")}, {"binddn", text("cn=old")}, {"bindpw", text("old-pw")},
		    {"sectype", text("")}, {"certpath", text("")}});
	owned_info old(fedfs_zorb_lookup("NSDB.Example.org", 389, 0));
	ASSERT_NE(old, nullptr);
	EXPECT_EQ(field(old->bindpw), "old-pw");

	nsdb_info_t in = record("cn=new", "new-pw", "o=new", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("NSDB.Example.org", 389, &in), 0);
	for (const char *spelling : {"NSDB.Example.org", "nsdb.example.org"}) {
		owned_info now(fedfs_zorb_lookup(spelling, 389, 0));
		ASSERT_NE(now, nullptr) << spelling;
		EXPECT_EQ(field(now->bindpw), "new-pw") << spelling;
	}
	// A delete removes both.
	EXPECT_EQ(fedfs_zorb_delete("NSDB.Example.org", 389), 0);
	EXPECT_EQ(owned_info(fedfs_zorb_lookup("NSDB.Example.org", 389, 0)), nullptr);
}

TEST(ZorbLookup, EmptyAndQuotePairRulesOfEachProperty)
{
	const std::string quote_pair = "\"\"";
	const struct {
		const char *why;
		const char *stored;
		// What binddn, bindpw, nce, certpath and sectype read back as
		// when every property holds the stored text.
		std::optional<std::string> binddn, bindpw, nce, certpath, sectype;
	} cases[] = {
		{"empty strings", "", "", std::nullopt, "", std::nullopt, std::nullopt},
		{"quote pair", "\"\"", quote_pair, std::nullopt, quote_pair,
		 std::nullopt, std::nullopt},
		{"a single quote is a value", "\"", "\"", "\"", "\"", "\"", "\""},
		{"three quotes are a value", "\"\"\"", "\"\"\"", "\"\"\"", "\"\"\"",
		 "\"\"\"", "\"\"\""},
		{"a quoted value is a value", "\"x\"", "\"x\"", "\"x\"", "\"x\"",
		 "\"x\"", "\"x\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		scoped_repository repo;
		nsdb_info_t in = record(c.stored, c.stored, c.stored, c.stored,
					c.stored);
		ASSERT_EQ(fedfs_zorb_update("h", 389, &in), 0);
		owned_info out(fedfs_zorb_lookup("h", 389, 0));
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(field(out->binddn), c.binddn);
		EXPECT_EQ(field(out->bindpw), c.bindpw);
		EXPECT_EQ(field(out->nce), c.nce);
		EXPECT_EQ(field(out->certpath), c.certpath);
		EXPECT_EQ(field(out->sectype), c.sectype);
	}
}

const std::vector<seeded_property> full_group = {
	{"binddn", property_value{std::string("cn=x")}},
	{"bindpw", property_value{std::string("pw")}},
	{"sectype", property_value{std::string("FEDFS_SEC_NONE")}},
	{"certpath", property_value{std::string("")}},
	{"nce", property_value{std::string("o=x")}},
};

std::vector<seeded_property> without(std::initializer_list<const char *> names,
				     std::vector<seeded_property> props = full_group)
{
	for (const char *n : names)
		std::erase_if(props, [n](const auto &p) { return p.first == n; });
	return props;
}

TEST(ZorbLookup, FirstMissingPropertyEndsTheLookupWithItsMessage)
{
	const struct {
		const char *why;
		std::optional<std::vector<seeded_property>> group; // none: no group
		const char *message;
	} cases[] = {
		{"no credential group", std::nullopt,
		 "FedFS failed to find binddn property in pg cred_h_7:entity not found\n"},
		{"binddn missing", without({"binddn"}),
		 "FedFS failed to find binddn property in pg cred_h_7:entity not found\n"},
		{"bindpw missing", without({"bindpw"}),
		 "FedFS failed to find bindpw property in pg cred_h_7:entity not found\n"},
		{"sectype and nce missing: only sectype is named",
		 without({"sectype", "nce"}),
		 "FedFS failed to find sectype property in pg cred_h_7:entity not found\n"},
		{"certpath missing", without({"certpath"}),
		 "FedFS failed to find certpath property in pg cred_h_7:entity not found\n"},
		{"nce missing", without({"nce"}),
		 "FedFS failed to find nce property in pg cred_h_7:entity not found\n"},
		{"binddn holds a boolean",
		 [] {
			 auto g = without({"binddn"});
			 g.push_back({"binddn", property_value{true}});
			 return g;
		 }(),
		 "FedFS failed to find binddn property in pg cred_h_7:"
		 "property holds no value of the requested kind\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		scoped_repository repo;
		if (c.group)
			seed_group("cred_h_7", "application", *c.group);
		log_capture log;
		EXPECT_EQ(owned_info(fedfs_zorb_lookup("h", 7, 0)), nullptr);
		EXPECT_EQ(log.lines(),
			  (std::vector<log_line>{{LOG_WARNING, c.message}}));
	}
}

TEST(ZorbLookup, CompleteGroupLogsNothing)
{
	scoped_repository repo;
	seed_group("cred_h_7", "application", full_group);
	log_capture log;
	owned_info out(fedfs_zorb_lookup("h", 7, 0));
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(field(out->certpath), std::nullopt);
	EXPECT_TRUE(log.lines().empty());
}

TEST(DefaultNsdb, FreshRepositoryGivesLocalhostAnd389)
{
	scoped_repository repo;
	EXPECT_STREQ(owned_string(fedfs_get_default_host()).get(), "localhost");
	EXPECT_STREQ(owned_string(fedfs_get_default_port()).get(), "389");
}

TEST(DefaultNsdb, StoredValuesAndEnvironmentOverrides)
{
	const std::string quote_pair = "\"\"";
	const struct {
		const char *why;
		const char *stored_host, *stored_port;
		std::optional<std::string> env_host, env_port;
		const char *host, *port;
	} cases[] = {
		{"stored values", "nsdb.example", "636", {}, {}, "nsdb.example", "636"},
		{"port text is not parsed", "h", "not-a-port", {}, {}, "h", "not-a-port"},
		{"stored quote pairs: host kept, port unset", "\"\"", "\"\"", {}, {},
		 "\"\"", "389"},
		{"environment wins", "stored", "636", "env.example", "1389",
		 "env.example", "1389"},
		{"empty environment values fall back, not to the store", "stored",
		 "636", "", "", "localhost", "389"},
		{"quote pair in FEDFS_NSDB_PORT", "stored", "636", {}, quote_pair,
		 "stored", "389"},
		{"quote pair in FEDFS_NSDB_HOST is a host", "stored", "636",
		 quote_pair, {}, "\"\"", "636"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		scoped_repository repo;
		ASSERT_EQ(fedfs_set_default("hostname", c.stored_host), 0);
		ASSERT_EQ(fedfs_set_default("port", c.stored_port), 0);
		scoped_env host("FEDFS_NSDB_HOST", c.env_host);
		scoped_env port("FEDFS_NSDB_PORT", c.env_port);
		EXPECT_STREQ(owned_string(fedfs_get_default_host()).get(), c.host);
		EXPECT_STREQ(owned_string(fedfs_get_default_port()).get(), c.port);
	}
}

TEST(DefaultNsdb, MissingOrNonStringDefaultsFallBackQuietly)
{
	scoped_repository repo;
	seed_group("default", "application",
		   {{"hostname", property_value{true}},
		    {"force_loopback", property_value{false}}});
	log_capture log;
	EXPECT_STREQ(owned_string(fedfs_get_default_host()).get(), "localhost");
	EXPECT_STREQ(owned_string(fedfs_get_default_port()).get(), "389");
	EXPECT_TRUE(log.lines().empty());
}

TEST(Loopback, WrittenFlagIsReadBack)
{
	scoped_repository repo;
	EXPECT_EQ(fedfs_use_loopback(), 0);
	ASSERT_EQ(fedfs_set_loopback(B_TRUE), 0);
	EXPECT_EQ(fedfs_use_loopback(), 1);
	ASSERT_EQ(fedfs_set_loopback(B_FALSE), 0);
	EXPECT_EQ(fedfs_use_loopback(), 0);
}

TEST(Loopback, DefaultGroupWithoutTheFlag)
{
	scoped_repository repo;
	seed_group("default", "application",
		   {{"hostname", property_value{std::string("")}},
		    {"port", property_value{std::string("")}}});
	log_capture log;
	EXPECT_EQ(fedfs_set_loopback(B_TRUE), -1);
	EXPECT_EQ(fedfs_use_loopback(), -1);
	EXPECT_EQ(log.lines(),
		  (std::vector<log_line>{
			  {LOG_WARNING, "FedFS failed to write force_loopback "
					"property:entity not found\n"},
			  {LOG_WARNING, "FedFS failed to find force_loopback "
					"property:entity not found\n"}}));
	// It is never created.
	EXPECT_EQ(stored_property("default", "force_loopback"), std::nullopt);
}

TEST(Loopback, FlagThatIsNoBooleanCannotBeRead)
{
	scoped_repository repo;
	seed_group("default", "application",
		   {{"force_loopback", property_value{std::string("true")}}});
	log_capture log;
	EXPECT_EQ(fedfs_use_loopback(), -1);
	EXPECT_EQ(log.lines(),
		  (std::vector<log_line>{
			  {LOG_WARNING, "FedFS failed to find force_loopback property:"
					"property holds no value of the requested kind\n"}}));
}

TEST(SectypeToInt, ExactNamesOnly)
{
	const struct {
		const char *name;
		int number;
	} cases[] = {
		{"FEDFS_SEC_TLS", 1},   {"FEDFS_SEC_NONE", 0},
		{"fedfs_sec_tls", -1},  {"FEDFS_SEC_TLS ", -1},
		{"FEDFS_SEC", -1},      {"", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sectype_to_int(c.name), c.number) << c.name;
}

} // namespace
