// SPDX-License-Identifier: MIT
// The further settings of an NSDB (replicas, SASL mechanism, keytab,
// principal): stored in one write, read back, cleared, refused with nothing
// written, and read with the rest of the group by a connection.
#include <fedfs.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/nsdb_extension.h"
#include "settings/stored_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/repository_seed.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs;
using namespace fedfs::test;

namespace {

struct ext_release {
	void operator()(nsdb_ext_info_t *info) const { fedfs_zorb_ext_free(info); }
};
using owned_ext = std::unique_ptr<nsdb_ext_info_t, ext_release>;

struct ext_values {
	std::vector<std::string> replicas;
	std::optional<std::string> sasl_mech, keytab, principal;
	bool operator==(const ext_values &) const = default;
};

void store_base(const char *host, int port)
{
	nsdb_info_t info{const_cast<char *>("cn=a"), nullptr, const_cast<char *>("o=fedfs"),
			 nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update(host, port, &info), 0);
}

// Calls fedfs_zorb_ext_update with these values (NULL for nothing).
int update(const char *host, int port, const ext_values &v)
{
	std::vector<char *> list;
	for (const std::string &r : v.replicas)
		list.push_back(const_cast<char *>(r.c_str()));
	list.push_back(nullptr);
	auto c = [](const std::optional<std::string> &s) {
		return s ? const_cast<char *>(s->c_str()) : nullptr;
	};
	nsdb_ext_info_t info{v.replicas.empty() ? nullptr : list.data(), c(v.sasl_mech),
			     c(v.keytab), c(v.principal)};
	return fedfs_zorb_ext_update(host, port, &info);
}

std::optional<ext_values> lookup(const char *host, int port, int *rc = nullptr)
{
	nsdb_ext_info_t *raw = reinterpret_cast<nsdb_ext_info_t *>(1);
	int result = fedfs_zorb_ext_lookup(host, port, &raw);
	if (rc != nullptr)
		*rc = result;
	owned_ext info(raw);
	if (result != 0) {
		EXPECT_EQ(raw, nullptr);
		return std::nullopt;
	}
	EXPECT_NE(info->replicas, nullptr);
	ext_values v;
	for (char **p = info->replicas; p != nullptr && *p != nullptr; ++p)
		v.replicas.emplace_back(*p);
	v.sasl_mech = field(info->sasl_mech);
	v.keytab = field(info->keytab);
	v.principal = field(info->principal);
	return v;
}

TEST(ZorbExtension, StoredTogetherReadBackAndCleared)
{
	scoped_repository repo;
	store_base("nsdb.example", 389);
	// A group written by fedfs_zorb_update alone holds none of them.
	EXPECT_EQ(lookup("nsdb.example", 389), ext_values{});

	const ext_values all{{"b.example:3899", "[::1]:3900", "::1", "c_d-e.f", "10.0.0.2"},
			     "gssapi", "/etc/krb5.keytab", "host/nfs.example@EXAMPLE"};
	log_capture log;
	ASSERT_EQ(update("nsdb.example", 389, all), 0);
	EXPECT_TRUE(log.lines().empty());
	ext_values want = all;
	want.sasl_mech = "GSSAPI";
	EXPECT_EQ(lookup("nsdb.example", 389), want);
	// The base settings are untouched.
	owned_info base(fedfs_zorb_lookup("nsdb.example", 389, 0));
	ASSERT_TRUE(base);
	EXPECT_EQ(field(base->nce), "o=fedfs");

	// A second write replaces the four, NULL fields clearing them.
	ASSERT_EQ(update("nsdb.example", 389, {{"d.example"}, std::nullopt, {}, {}}), 0);
	EXPECT_EQ(lookup("nsdb.example", 389), (ext_values{{"d.example"}, {}, {}, {}}));
	ASSERT_EQ(update("nsdb.example", 389, {}), 0);
	EXPECT_EQ(lookup("nsdb.example", 389), ext_values{});

	// They go with the group.
	ASSERT_EQ(update("nsdb.example", 389, all), 0);
	ASSERT_EQ(fedfs_zorb_delete("nsdb.example", 389), 0);
	int rc = 0;
	EXPECT_EQ(lookup("nsdb.example", 389, &rc), std::nullopt);
	EXPECT_EQ(rc, 1);
}

TEST(ZorbExtension, NoSettingsStoredAndBadArguments)
{
	scoped_repository repo;
	int rc = 0;
	EXPECT_EQ(lookup("none.example", 389, &rc), std::nullopt);
	EXPECT_EQ(rc, 1);
	log_capture log;
	EXPECT_EQ(update("none.example", 389, {{"b"}, {}, {}, {}}), -1);
	EXPECT_TRUE(log.contains("no settings are stored for none.example:389; store them first"));
	EXPECT_EQ(fedfs_zorb_tls_mode_update("none.example", 389, FEDFS_TLS_LDAPS), -1);
	EXPECT_TRUE(log.contains("fedfs_zorb_tls_mode_update: no settings are stored for "
				 "none.example:389; store them first"));
	// Where no repository is, none is made by them.
	EXPECT_FALSE(std::filesystem::exists(repo.path()));

	nsdb_ext_info_t empty{};
	nsdb_ext_info_t *out = nullptr;
	EXPECT_EQ(fedfs_zorb_ext_lookup(nullptr, 389, &out), -1);
	EXPECT_EQ(fedfs_zorb_ext_lookup("h", 389, nullptr), -1);
	EXPECT_EQ(fedfs_zorb_ext_update(nullptr, 389, &empty), -1);
	EXPECT_EQ(fedfs_zorb_ext_update("h", 389, nullptr), -1);
	fedfs_zorb_ext_free(nullptr);
}

TEST(ZorbExtension, RefusedValuesWriteNothing)
{
	scoped_repository repo;
	store_base("h", 389);
	const ext_values before{{"b:3899"}, "GSSAPI", "/k.tab", "p@R"};
	ASSERT_EQ(update("h", 389, before), 0);
	const struct {
		ext_values given;
		const char *logged;
	} cases[] = {
		{{{"b:3899", "a b"}, {}, {}, {}}, "the replica \"a b\" is not HOST[:PORT]"},
		{{{""}, {}, {}, {}}, "the replica \"\""},
		{{{"h:0"}, {}, {}, {}}, "\"h:0\""},
		{{{"h:65536"}, {}, {}, {}}, "\"h:65536\""},
		{{{"h:"}, {}, {}, {}}, "\"h:\""},
		{{{"h:1:2"}, {}, {}, {}}, "\"h:1:2\""},
		{{{"[::1"}, {}, {}, {}}, "\"[::1\""},
		{{{"[::1]x"}, {}, {}, {}}, "\"[::1]x\""},
		{{{"[h]:1"}, {}, {}, {}}, "\"[h]:1\""},
		{{{"h/x"}, {}, {}, {}}, "\"h/x\""},
		{{{"a,b"}, {}, {}, {}}, "\"a,b\""},
		{{{}, "DIGEST-MD5", {}, {}}, "\"DIGEST-MD5\" is not supported (only GSSAPI is)"},
		{{{}, {}, "/k.tab", {}}, "only with the SASL mechanism GSSAPI"},
		{{{}, {}, {}, "p@R"}, "only with the SASL mechanism GSSAPI"},
		{{{}, "GSSAPI", "k.tab", {}}, "the keytab \"k.tab\" is not an absolute path"},
		{{{}, "GSSAPI", {}, "p\n@R"}, "the principal holds a control character"},
	};
	for (const auto &c : cases) {
		log_capture log;
		EXPECT_EQ(update("h", 389, c.given), -1) << c.logged;
		EXPECT_TRUE(log.contains(c.logged)) << c.logged;
		EXPECT_TRUE(log.contains("nothing was stored")) << c.logged;
		EXPECT_EQ(lookup("h", 389), before) << c.logged;
	}
}

TEST(ZorbExtension, ReplicaEntriesParse)
{
	using settings::parse_replica;
	const struct {
		const char *text;
		const char *host;
		int port;
	} cases[] = {
		{"b.example", "b.example", 3899},   {"b.example:389", "b.example", 389},
		{"10.0.0.2:636", "10.0.0.2", 636},  {"::1", "::1", 3899},
		{"[::1]", "::1", 3899},             {"[fe80::1:2]:65535", "fe80::1:2", 65535},
		{"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1},
	};
	for (const auto &c : cases) {
		auto got = parse_replica(c.text, 3899);
		ASSERT_TRUE(got) << c.text;
		EXPECT_EQ(got->host, c.host) << c.text;
		EXPECT_EQ(got->port, c.port) << c.text;
	}
	for (const char *bad : {"", ":389", "[]", "[::1]:", "::1:389x", "h:-1", "h:00389x",
				"[::1%eth0]", "h h"})
		EXPECT_FALSE(parse_replica(bad, 389)) << bad;
}

TEST(ZorbExtension, ConnectionReadsThemWithTheGroupAndFailsClosedOnAStrangeKind)
{
	scoped_repository repo;
	store_base("h", 389);
	ASSERT_EQ(update("h", 389, {{"b", "[::1]:3900"}, "GSSAPI", "/k.tab", "p@R"}), 0);
	settings::connection_settings s;
	ASSERT_EQ(settings::read_connection_settings("h", 389, s), settings::read_result::stored);
	EXPECT_EQ(s.extension.replicas, (std::vector<std::string>{"b", "[::1]:3900"}));
	EXPECT_EQ(s.extension.sasl_mech, "GSSAPI");
	EXPECT_EQ(s.extension.keytab, "/k.tab");
	EXPECT_EQ(s.extension.principal, "p@R");

	// A mechanism stored as a boolean (by hand) is no "nothing stored": a
	// connection that asked for Kerberos must not go on without it.
	seed_group("cred_h_389", "application",
		   {{"binddn", std::string("cn=a")}, {"bindpw", std::string()},
		    {"sectype", std::string()}, {"certpath", std::string()},
		    {"nce", std::string()}, {"saslmech", true}});
	log_capture log;
	settings::connection_settings t;
	EXPECT_EQ(settings::read_connection_settings("h", 389, t), settings::read_result::failed);
	EXPECT_TRUE(log.contains("FedFS failed to read pg cred_h_389:")) << log.lines().size();
	EXPECT_TRUE(log.contains("saslmech holds no string"));
	EXPECT_EQ(t.credentials.binddn, nullptr);
	int rc = 0;
	EXPECT_EQ(lookup("h", 389, &rc), std::nullopt);
	EXPECT_EQ(rc, -1);
}

} // namespace
