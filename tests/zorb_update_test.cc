// SPDX-License-Identifier: MIT
// Writing client settings: credential groups stored, changed, listed and
// deleted; the defaults and the loopback flag; commits that find their
// group changed.
#include <fedfs.h>

#include <filesystem>

#include <syslog.h>

#include <gtest/gtest.h>

#include "platform/repository.h"
#include "tests/support/log_capture.h"
#include "tests/support/repository_seed.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs;
using namespace fedfs::test;
using fedfs::platform::property_value;

namespace {

std::optional<std::string> stored_string(const std::string &group,
					 const std::string &name)
{
	auto prop = stored_property(group, name);
	if (!prop || prop->first_string() == nullptr)
		return std::nullopt;
	return *prop->first_string();
}

std::optional<platform::property_group> group_named(const std::string &name)
{
	auto [repo, svc] = open_client();
	return repo.get_group(svc, name);
}

std::int64_t refreshes()
{
	return platform::repository::open()
		->refresh_count(platform::client_instance)
		.value();
}

nsdb_info_t record(const char *binddn, const char *bindpw, const char *nce,
		   const char *certpath, const char *sectype)
{
	return nsdb_info_t{const_cast<char *>(binddn), const_cast<char *>(bindpw),
			   const_cast<char *>(nce), const_cast<char *>(certpath),
			   const_cast<char *>(sectype)};
}

struct listing {
	std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> records;
};

listing list_all(int *count = nullptr)
{
	struct nsdb_list *out = nullptr;
	int n = fedfs_zorb_list(&out);
	if (count)
		*count = n;
	listing l;
	for (int i = 0; i < n; i++) {
		l.records.push_back({field(out[i].hostname), field(out[i].portnum)});
		free(out[i].hostname);
		free(out[i].portnum);
	}
	free(out);
	return l;
}

using record_list = decltype(listing::records);

TEST(ZorbUpdate, NewNsdbGetsAnApplicationGroupWithNineProperties)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=admin", "pw", "o=fedfs", "/ca.pem",
				"FEDFS_SEC_TLS");
	std::int64_t before = refreshes();
	log_capture log;
	ASSERT_EQ(fedfs_zorb_update("x.y,z=w", 389, &in), 0);
	EXPECT_TRUE(log.lines().empty());
	EXPECT_EQ(refreshes(), before + 1);

	auto group = group_named("cred_x_y_z_w_389");
	ASSERT_TRUE(group);
	EXPECT_EQ(group->type, "application");
	const std::pair<const char *, const char *> expected[] = {
		{"hostname", "x.y,z=w"},
		{"port", "389"},
		{"nce", "o=fedfs"},
		{"binddn", "cn=admin"},
		{"bindpw", "pw"},
		{"sectype", "FEDFS_SEC_TLS"},
		{"certpath", "/ca.pem"},
		{"read_authorization", "quorvan.zorb.read.fedfs"},
		{"value_authorization", "quorvan.zorb.value.fedfs"},
	};
	for (const auto &[name, value] : expected)
		EXPECT_EQ(stored_string("cred_x_y_z_w_389", name), value) << name;

	EXPECT_EQ(list_all().records, (record_list{{"x.y,z=w", "389"}}));
}

TEST(ZorbUpdate, SecondUpdateChangesTheSameGroupInPlace)
{
	scoped_repository repo;
	nsdb_info_t first = record("cn=old", "old", "o=old", nullptr, nullptr);
	nsdb_info_t second = record("cn=new", "new", "o=new", "/ca", "FEDFS_SEC_NONE");
	ASSERT_EQ(fedfs_zorb_update("h", 389, &first), 0);
	auto id = group_named("cred_h_389")->id;
	ASSERT_EQ(fedfs_zorb_update("h", 389, &second), 0);
	EXPECT_EQ(group_named("cred_h_389")->id, id);
	owned_info out(fedfs_zorb_lookup("h", 389, 0));
	EXPECT_EQ(field(out->binddn), "cn=new");
	EXPECT_EQ(field(out->bindpw), "new");
	EXPECT_EQ(field(out->sectype), "FEDFS_SEC_NONE");
	EXPECT_EQ(list_all().records.size(), 1u);
}

TEST(ZorbUpdate, NullOptionalFieldsAreStoredEmptyAndTheRecordIsKept)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=a", nullptr, "o=a", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("h", 1, &in), 0);
	for (const char *name : {"bindpw", "sectype", "certpath"})
		EXPECT_EQ(stored_string("cred_h_1", name), "") << name;
	EXPECT_EQ(in.bindpw, nullptr);
	EXPECT_EQ(in.sectype, nullptr);
	EXPECT_EQ(in.certpath, nullptr);
}

TEST(ZorbUpdate, RefusedRepositoryFailsWithTheAddMessage)
{
	scoped_repository repo;
	ASSERT_EQ(fedfs_set_loopback(B_FALSE), 0); // creates the file
	ASSERT_EQ(chmod(repo.path().c_str(), 0640), 0);
	nsdb_info_t in = record("cn=a", "pw", "o=a", nullptr, nullptr);
	log_capture log;
	EXPECT_EQ(fedfs_zorb_update("h", 1, &in), -1);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].priority, LOG_ERR);
	EXPECT_EQ(lines[1].priority, LOG_WARNING);
	EXPECT_EQ(lines[1].text, "FedFS failed to add property to pg cred_h_1:" +
					 lines[0].text + "\n");
	EXPECT_EQ(lines[1].text.find("pw"), std::string::npos);
}

TEST(ZorbList, OrderSkippedGroupsAndMissingPort)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=a", "", "o=a", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("beta", 389, &in), 0);
	seed_group("Cred_upper_1", "application",
		   {{"hostname", property_value{std::string("upper")}}});
	seed_group("other", "application",
		   {{"hostname", property_value{std::string("other")}}});
	seed_group("cred_wrongtype_1", "framework",
		   {{"hostname", property_value{std::string("wrongtype")}}});
	seed_group("cred_noport_1", "application",
		   {{"hostname", property_value{std::string("noport")}}});
	ASSERT_EQ(fedfs_zorb_update("alpha", 636, &in), 0);

	int count = 0;
	listing l = list_all(&count);
	EXPECT_EQ(count, 3);
	EXPECT_EQ(l.records, (record_list{{"beta", "389"},
					  {"noport", std::nullopt},
					  {"alpha", "636"}}));
}

TEST(ZorbList, NothingStoredLeavesTheOutParameterAlone)
{
	scoped_repository repo;
	struct nsdb_list sentinel;
	struct nsdb_list *out = &sentinel;
	log_capture log;
	EXPECT_EQ(fedfs_zorb_list(&out), 0);
	EXPECT_EQ(out, &sentinel);
	EXPECT_TRUE(log.lines().empty());
}

TEST(ZorbDelete, RemovesTheGroupOrLogsWhenThereIsNone)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=a", "", "o=a", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("a.b", 389, &in), 0);
	log_capture log;
	EXPECT_EQ(fedfs_zorb_delete("a.b", 389), 0);
	EXPECT_TRUE(log.lines().empty());
	EXPECT_FALSE(group_named("cred_a_b_389"));
	EXPECT_EQ(fedfs_zorb_delete("a.b", 389), -1);
	EXPECT_EQ(log.lines(),
		  (std::vector<log_line>{{LOG_WARNING, "FedFS failed to delete pg "
						       "cred_a_b_389:entity not found\n"}}));
}

// A delete where no repository is (its file, or its directory too) makes
// none, and answers as a delete of a group that is not there.
TEST(ZorbDelete, OfNothingCreatesNoRepository)
{
	scoped_repository repo;
	for (const std::string &path : {repo.path(), repo.dir() + "/missing/repository.db"}) {
		SCOPED_TRACE(path);
		scoped_env env("FEDFS_REPOSITORY", path);
		log_capture log;
		EXPECT_EQ(fedfs_zorb_delete("a.b", 389), -1);
		EXPECT_EQ(log.lines(),
			  (std::vector<log_line>{{LOG_WARNING, "FedFS failed to delete pg "
							       "cred_a_b_389:entity not found\n"}}));
		ASSERT_NE(fedfs_last_error(), nullptr);
		EXPECT_STREQ(fedfs_last_error(), "no settings are stored for the NSDB a.b:389");
		EXPECT_FALSE(std::filesystem::exists(path));
		EXPECT_FALSE(std::filesystem::exists(repo.dir() + "/missing"));
	}
}

TEST(SetDefault, KeysByTheirFirstLetters)
{
	const struct {
		const char *key;
		const char *hostname, *port; // stored afterwards
	} cases[] = {
		{"hostname", "v", ""},
		{"hostnamex", "v", ""},
		{"portal", "", "v"},
		{"port", "", "v"},
		{"host", "", ""}, // names nothing: written nothing, still 0
		{"", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		scoped_repository repo;
		std::int64_t before = refreshes();
		log_capture log;
		EXPECT_EQ(fedfs_set_default(c.key, "v"), 0);
		EXPECT_TRUE(log.lines().empty());
		EXPECT_EQ(stored_string("default", "hostname"), c.hostname);
		EXPECT_EQ(stored_string("default", "port"), c.port);
		EXPECT_EQ(refreshes(), before + 1);
	}
}

TEST(SetDefault, MissingDefaultGroupFailsWithoutRefresh)
{
	scoped_repository repo;
	{
		auto [r, svc] = open_client();
		ASSERT_TRUE(r.delete_group(*r.get_group(svc, "default")));
	}
	std::int64_t before = refreshes();
	log_capture log;
	EXPECT_EQ(fedfs_set_default("hostname", "h"), -1);
	EXPECT_EQ(log.lines(),
		  (std::vector<log_line>{{LOG_WARNING, "FedFS failed to update default "
						       "pg: entity not found\n"}}));
	EXPECT_EQ(refreshes(), before);
	// Nothing creates it again.
	EXPECT_EQ(fedfs_set_loopback(B_TRUE), -1);
	EXPECT_FALSE(group_named("default"));
}

TEST(SetLoopback, DoesNotRefreshTheInstance)
{
	scoped_repository repo;
	std::int64_t before = refreshes();
	ASSERT_EQ(fedfs_set_loopback(B_TRUE), 0);
	EXPECT_EQ(refreshes(), before);
}

// Commit hooks: what another writer does between a transaction's start
// and its commit.
int hook_calls = 0;
std::string hooked_group;

// Another writer changes the group (a property of its own).
void change_group()
{
	auto [r, svc] = open_client();
	auto g = r.get_group(svc, hooked_group);
	platform::transaction tx(r);
	tx.start(*g);
	std::vector<property_value> v{std::string("other writer")};
	tx.add_entry(hook_calls == 1 ? platform::entry_action::create
				     : platform::entry_action::change,
		     "other_writer", platform::value_kind::string, std::move(v));
	ASSERT_EQ(tx.commit(), 1);
}

void change_on_first_commit()
{
	if (++hook_calls == 1)
		change_group();
}

void change_then_delete()
{
	if (++hook_calls == 1) {
		change_group();
		return;
	}
	auto [r, svc] = open_client();
	if (auto g = r.get_group(svc, hooked_group))
		r.delete_group(*g);
}

struct scoped_hook {
	scoped_hook(platform::commit_hook hook, std::string group)
	{
		hook_calls = 0;
		hooked_group = std::move(group);
		platform::set_commit_hook(hook);
	}
	~scoped_hook() { platform::set_commit_hook(nullptr); }
};

TEST(ChangedGroup, CommitRetriesAndKeepsTheOtherWritersChange)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=a", "pw", "o=a", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("h", 1, &in), 0);
	nsdb_info_t changed = record("cn=b", "pw2", "o=b", nullptr, nullptr);
	{
		scoped_hook hook(change_on_first_commit, "cred_h_1");
		log_capture log;
		EXPECT_EQ(fedfs_zorb_update("h", 1, &changed), 0);
		EXPECT_TRUE(log.lines().empty());
		EXPECT_EQ(hook_calls, 2); // one commit of all nine, made twice
	}
	EXPECT_EQ(stored_string("cred_h_1", "hostname"), "h");
	EXPECT_EQ(stored_string("cred_h_1", "binddn"), "cn=b");
	EXPECT_EQ(stored_string("cred_h_1", "other_writer"), "other writer");

	scoped_hook hook(change_on_first_commit, "default");
	EXPECT_EQ(fedfs_set_loopback(B_TRUE), 0);
	EXPECT_EQ(hook_calls, 2);
	EXPECT_EQ(fedfs_use_loopback(), 1);
	EXPECT_EQ(stored_string("default", "other_writer"), "other writer");
}

void count_commits() { ++hook_calls; }

TEST(ZorbUpdate, StoresTheWholeGroupInOneCommit)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=a", "pw", "o=a", nullptr, nullptr);
	scoped_hook hook(count_commits, "");
	ASSERT_EQ(fedfs_zorb_update("new.example", 389, &in), 0); // group added too
	EXPECT_EQ(hook_calls, 1);
	ASSERT_EQ(fedfs_zorb_update("new.example", 389, &in), 0);
	EXPECT_EQ(hook_calls, 2);
}

// A value the repository refuses (too long) leaves the old group whole, or
// no group at all for a new NSDB; the instance is refreshed all the same.
TEST(ZorbUpdate, FailedUpdateLeavesTheOldRecordWhole)
{
	scoped_repository repo;
	nsdb_info_t old = record("cn=old", "old", "o=old", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("h", 389, &old), 0);
	std::string too_long(platform::max_value_length + 1, 'c');
	nsdb_info_t bad = record("cn=new", "new", "o=new", too_long.c_str(), nullptr);
	for (const char *host : {"h", "fresh"}) {
		SCOPED_TRACE(host);
		std::int64_t before = refreshes();
		log_capture log;
		EXPECT_EQ(fedfs_zorb_update(host, 389, &bad), 1);
		EXPECT_EQ(refreshes(), before + 1);
		ASSERT_EQ(log.lines().size(), 1u);
		EXPECT_EQ(log.lines()[0].text.rfind("FedFS failed to add property to pg cred_", 0), 0u);
		EXPECT_EQ(log.lines()[0].text.find("new"), std::string::npos);
	}
	owned_info out(fedfs_zorb_lookup("h", 389, 0));
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(field(out->binddn), "cn=old");
	EXPECT_EQ(field(out->bindpw), "old");
	EXPECT_EQ(field(out->certpath), std::nullopt);
	EXPECT_FALSE(group_named("cred_fresh_389"));
	EXPECT_EQ(list_all().records, (record_list{{"h", "389"}}));
}

TEST(ChangedGroup, FailureInTheLaterAttemptFails)
{
	scoped_repository repo;
	nsdb_info_t in = record("cn=a", "pw", "o=a", nullptr, nullptr);
	ASSERT_EQ(fedfs_zorb_update("h", 1, &in), 0);
	{
		scoped_hook hook(change_then_delete, "cred_h_1");
		log_capture log;
		std::int64_t before = refreshes();
		EXPECT_EQ(fedfs_zorb_update("h", 1, &in), 1);
		EXPECT_EQ(hook_calls, 2);
		EXPECT_EQ(refreshes(), before + 1); // refreshed all the same
		EXPECT_EQ(log.lines(),
			  (std::vector<log_line>{{LOG_WARNING,
						  "FedFS failed to add property to pg "
						  "cred_h_1:entity has been deleted\n"}}));
	}
	{
		scoped_hook hook(change_then_delete, "default");
		log_capture log;
		EXPECT_EQ(fedfs_set_loopback(B_TRUE), -1);
		EXPECT_EQ(hook_calls, 2);
		EXPECT_EQ(log.lines(),
			  (std::vector<log_line>{{LOG_WARNING,
						  "FedFS failed to write force_loopback "
						  "property:entity has been deleted\n"}}));
	}
	{
		seed_group("default", "application",
			   {{"hostname", property_value{std::string("")}}});
		scoped_hook hook(change_then_delete, "default");
		log_capture log;
		EXPECT_EQ(fedfs_set_default("hostname", "h"), -1);
		EXPECT_EQ(log.lines(),
			  (std::vector<log_line>{{LOG_WARNING,
						  "FedFS failed to update default pg: "
						  "entity has been deleted\n"}}));
	}
}

} // namespace
