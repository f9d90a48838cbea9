// SPDX-License-Identifier: MIT
// The configuration repository on a real SQLite file: creation and
// protection of the file, groups, properties, iteration, transactions with
// their version check, refreshes and the per-thread last failure.
#include "platform/repository.h"
#include "platform/repository_file.h"
#include "platform/repository_kept.h"

#include <fedfs.h>

#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/repository_seed.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs::platform;
using namespace fedfs::test;

namespace {

unsigned mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

std::vector<property_value> strings(std::initializer_list<const char *> values)
{
	std::vector<property_value> v;
	for (const char *s : values)
		v.emplace_back(std::string(s));
	return v;
}

TEST(RepositoryFile, CreatedOnFirstUseWithPrivateModesAndProvisioned)
{
	temp_dir dir;
	std::string path = dir.file("new/deeper/repository.db");
	scoped_env env("FEDFS_REPOSITORY", path);
	auto [repo, svc] = open_client();

	EXPECT_EQ(mode_of(dir.file("new")), 0700u);
	EXPECT_EQ(mode_of(dir.file("new/deeper")), 0700u);
	EXPECT_EQ(mode_of(path), 0600u);

	auto group = repo.get_group(svc, "default");
	ASSERT_TRUE(group);
	EXPECT_EQ(group->type, "application");
	for (const char *name : {"hostname", "port"}) {
		auto p = repo.get_property(*group, name);
		ASSERT_TRUE(p) << name;
		EXPECT_EQ(p->kind, value_kind::string);
		ASSERT_NE(p->first_string(), nullptr);
		EXPECT_EQ(*p->first_string(), "");
	}
	auto loopback = repo.get_property(*group, "force_loopback");
	ASSERT_TRUE(loopback);
	EXPECT_EQ(loopback->kind, value_kind::boolean);
	EXPECT_EQ(loopback->first_boolean(), false);
	EXPECT_EQ(repo.refresh_count(client_instance), 0);

	// The files SQLite keeps beside it are as private.
	ASSERT_TRUE(repo.refresh_instance(client_instance));
	int beside = 0;
	for (const auto &entry : std::filesystem::directory_iterator(dir.file("new/deeper")))
		if (entry.path() != path) {
			beside++;
			EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
		}
	EXPECT_GT(beside, 0); // the write-ahead log
}

TEST(RepositoryFile, DefaultLocationWithoutTheVariable)
{
	scoped_env env("FEDFS_REPOSITORY", std::nullopt);
	EXPECT_EQ(repository_path(), "/var/lib/fedfs/repository.db");
}

TEST(RepositoryFile, GroupOrWorldAccessibleFileIsRefused)
{
	for (unsigned mode : {0640u, 0660u, 0604u, 0620u, 0610u, 0601u}) {
		SCOPED_TRACE(mode);
		scoped_repository scoped;
		ASSERT_TRUE(repository::open());
		ASSERT_EQ(chmod(scoped.path().c_str(), mode), 0);
		log_capture log;
		EXPECT_FALSE(repository::open());
		EXPECT_EQ(last_error(), repository_error::access_denied);
		std::string text = last_error_text();
		EXPECT_NE(text.find(scoped.path()), std::string::npos) << text;
		EXPECT_NE(text.find("group or world access"), std::string::npos) << text;
		EXPECT_EQ(log.lines(), (std::vector<log_line>{{LOG_ERR, text}}));
		// Reads through the settings see the same refusal.
		EXPECT_FALSE(read_property(client_instance, "default", "hostname"));
	}
	scoped_repository scoped;
	ASSERT_TRUE(repository::open());
	ASSERT_EQ(chmod(scoped.path().c_str(), 0400), 0);
	EXPECT_TRUE(repository::open()); // stricter than 0600 is fine
}

TEST(RepositoryFile, UnusableLocationsFailClearly)
{
	temp_dir dir;
	const struct {
		std::string path;
		const char *text;
	} cases[] = {
		{dir.file("sub"), "is not a regular file"},
		{dir.file("file/repository.db"), "Not a directory"},
		// Never taken relative to the working directory.
		{"repository.db", "FEDFS_REPOSITORY must be an absolute path"},
		{"./sub/repository.db", "FEDFS_REPOSITORY must be an absolute path"},
		{dir.file("sub/../repository.db"), "has a \"..\" part"},
	};
	{
		FILE *f = fopen(dir.file("file").c_str(), "w");
		fclose(f);
	}
	ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
	const std::filesystem::path working = std::filesystem::current_path();
	std::filesystem::current_path(dir.path());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		scoped_env env("FEDFS_REPOSITORY", c.path);
		EXPECT_FALSE(repository::open());
		EXPECT_NE(std::string(last_error_text()).find(c.text), std::string::npos)
			<< last_error_text();
	}
	std::filesystem::current_path(working);
	EXPECT_FALSE(std::filesystem::exists(dir.file("repository.db")));
	EXPECT_FALSE(std::filesystem::exists(dir.file("sub/repository.db")));
}

// Every read through the library, with what it answered and logged.
std::string read_everything()
{
	log_capture log;
	std::ostringstream out;
	auto text = [&](char *s) {
		out << (s != nullptr ? s : "(null)") << '\n';
		std::free(s);
	};
	text(fedfs_get_default_host());
	text(fedfs_get_default_port());
	out << fedfs_use_loopback() << '\n';
	out << (owned_info(fedfs_zorb_lookup("nsdb.example", 389, 0)) != nullptr) << '\n';
	nsdb_ext_info_t *ext = nullptr;
	out << fedfs_zorb_ext_lookup("nsdb.example", 389, &ext) << '\n';
	fedfs_zorb_ext_free(ext);
	nsdb_list *list = nullptr;
	out << fedfs_zorb_list(&list) << '\n';
	std::free(list);
	for (const log_line &line : log.lines())
		out << line.priority << ' ' << line.text;
	return out.str();
}

// A repository that is not there is neither made nor taken for a failure
// by a read: it reads as a new one, stored nothing, with the same answers
// and log lines; the first write makes it, and the reads see it.
TEST(RepositoryFile, ReadsOfAMissingRepositoryCreateNothing)
{
	std::string fresh;
	{
		scoped_repository made;
		ASSERT_TRUE(repository::open());
		fresh = read_everything();
		close_kept_repository();
	}
	temp_dir dir;
	for (const std::string &path :
	     {dir.file("repository.db"), dir.file("missing/deeper/repository.db")}) {
		SCOPED_TRACE(path);
		scoped_env env("FEDFS_REPOSITORY", path);
		EXPECT_EQ(read_everything(), fresh);
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
					std::filesystem::directory_iterator()),
			  0);
		ASSERT_EQ(fedfs_set_default("hostname", "nsdb.example"), 0);
		owned_string host(fedfs_get_default_host());
		ASSERT_NE(host, nullptr);
		EXPECT_STREQ(host.get(), "nsdb.example");
		close_kept_repository();
		std::filesystem::remove_all(dir.file("repository.db"));
		std::filesystem::remove_all(dir.file("missing"));
		for (const char *suffix : {"-wal", "-shm"})
			std::filesystem::remove(dir.file("repository.db") + suffix);
	}
}

TEST(RepositoryGroups, LookupAddDeleteAndIteration)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();

	EXPECT_FALSE(repo.get_group(svc, "cred_a_1"));
	EXPECT_EQ(last_error(), repository_error::not_found);

	auto a = repo.add_group(svc, "cred_a_1", "application", 0);
	ASSERT_TRUE(a);
	EXPECT_FALSE(repo.add_group(svc, "cred_a_1", "application", 0));
	EXPECT_EQ(last_error(), repository_error::exists);
	ASSERT_TRUE(repo.add_group(svc, "fw", "framework", 0));
	ASSERT_TRUE(repo.add_group(svc, "cred_b_1", "application", 0));

	auto it = repo.groups_of_type(svc, "application");
	ASSERT_TRUE(it);
	std::vector<std::string> names;
	property_group g;
	while (it->next(g) == 1)
		names.push_back(g.name);
	EXPECT_EQ(names, (std::vector<std::string>{"default", "cred_a_1", "cred_b_1"}));
	EXPECT_EQ(it->next(g), 0);

	ASSERT_TRUE(repo.delete_group(*a));
	EXPECT_FALSE(repo.delete_group(*a));
	EXPECT_EQ(last_error(), repository_error::deleted);
	EXPECT_FALSE(repo.update_group(*a));
	EXPECT_EQ(last_error(), repository_error::deleted);
	// A group of the same name made again is another group.
	auto again = repo.add_group(svc, "cred_a_1", "application", 0);
	ASSERT_TRUE(again);
	EXPECT_NE(again->id, a->id);
}

TEST(RepositoryGroups, NamesAndInstancesAreChecked)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();
	EXPECT_FALSE(repo.add_group(svc, "", "application", 0));
	EXPECT_EQ(last_error(), repository_error::invalid_argument);
	EXPECT_FALSE(repo.add_group(svc, std::string(max_name_length + 1, 'n'),
				    "application", 0));
	EXPECT_EQ(last_error(), repository_error::invalid_argument);
	EXPECT_TRUE(repo.add_group(svc, std::string(max_name_length, 'n'),
				   "application", 0));
	// Names are values, never SQL.
	EXPECT_TRUE(repo.add_group(svc, "x'); DROP TABLE property_groups; --",
				   "application", 0));
	EXPECT_TRUE(repo.get_group(svc, "default"));

	for (const char *fmri : {"svc:/network/nfs/fedfs-client:other",
				 "svc:/network/other:default"}) {
		EXPECT_FALSE(repo.decode_instance(fmri)) << fmri;
		EXPECT_EQ(last_error(), repository_error::not_found);
	}
	for (const char *fmri : {"", "network/nfs/fedfs-client:default",
				 "svc:/network/nfs/fedfs-client", "svc:/:default",
				 "svc:/network/nfs/fedfs-client:"}) {
		EXPECT_FALSE(repo.decode_instance(fmri)) << fmri;
		EXPECT_EQ(last_error(), repository_error::invalid_argument);
	}
}

TEST(RepositoryTransactions, CommitChangeCreateAndVersionCheck)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();
	auto group = repo.add_group(svc, "g", "application", 0);
	ASSERT_TRUE(group);

	transaction tx(repo);
	ASSERT_TRUE(tx.start(*group));
	ASSERT_TRUE(tx.add_entry(entry_action::create, "multi", value_kind::string,
				 strings({"first", "second"})));
	ASSERT_TRUE(tx.add_entry(entry_action::create, "flag", value_kind::boolean,
				 {property_value{true}}));
	EXPECT_EQ(tx.commit(), 1);

	auto multi = repo.get_property(*group, "multi");
	ASSERT_TRUE(multi);
	EXPECT_EQ(multi->values.size(), 2u);
	EXPECT_EQ(*multi->first_string(), "first"); // reads take the first
	EXPECT_FALSE(multi->first_boolean());
	EXPECT_EQ(last_error(), repository_error::type_mismatch);
	EXPECT_FALSE(repo.get_property(*group, "absent"));
	EXPECT_EQ(last_error(), repository_error::not_found);

	// Another connection commits first: this one's version is stale.
	auto stale = *group;
	{
		auto [other, other_svc] = open_client();
		auto theirs = other.get_group(other_svc, "g");
		transaction tx2(other);
		tx2.start(*theirs);
		tx2.add_entry(entry_action::change, "multi", value_kind::string,
			      strings({"theirs"}));
		ASSERT_EQ(tx2.commit(), 1);
	}
	tx.start(stale);
	tx.add_entry(entry_action::change, "multi", value_kind::string,
		     strings({"mine"}));
	EXPECT_EQ(tx.commit(), 0);
	EXPECT_EQ(*repo.get_property(*group, "multi")->first_string(), "theirs");
	ASSERT_TRUE(repo.update_group(stale));
	tx.reset();
	tx.start(stale);
	tx.add_entry(entry_action::change, "multi", value_kind::string,
		     strings({"mine"}));
	EXPECT_EQ(tx.commit(), 1);
	EXPECT_EQ(*repo.get_property(stale, "multi")->first_string(), "mine");

	// Entry rules are checked at commit; nothing of a failed commit stays.
	auto current = *repo.get_group(svc, "g");
	const struct {
		entry_action action;
		const char *name;
		repository_error error;
	} failing[] = {
		{entry_action::change, "absent", repository_error::not_found},
		{entry_action::create, "flag", repository_error::exists},
	};
	for (const auto &f : failing) {
		tx.start(current);
		tx.add_entry(entry_action::change, "multi", value_kind::string,
			     strings({"lost"}));
		tx.add_entry(f.action, f.name, value_kind::string, strings({"x"}));
		EXPECT_EQ(tx.commit(), -1) << f.name;
		EXPECT_EQ(last_error(), f.error);
		EXPECT_EQ(*repo.get_property(current, "multi")->first_string(), "mine");
	}
}

TEST(RepositoryTransactions, EntriesAreChecked)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();
	auto group = repo.get_group(svc, "default");
	transaction tx(repo);
	EXPECT_FALSE(tx.add_entry(entry_action::change, "port", value_kind::string,
				  strings({"1"})));
	EXPECT_EQ(last_error(), repository_error::not_set);
	EXPECT_EQ(tx.commit(), -1);
	EXPECT_EQ(last_error(), repository_error::not_set);

	tx.start(*group);
	const struct {
		const char *why;
		std::string name;
		value_kind kind;
		std::vector<property_value> values;
	} refused[] = {
		{"empty name", "", value_kind::string, strings({"v"})},
		{"no value", "port", value_kind::string, {}},
		{"value too long", "port", value_kind::string,
		 {property_value{std::string(max_value_length + 1, 'v')}}},
		{"boolean in a string property", "port", value_kind::string,
		 {property_value{true}}},
		{"string in a boolean property", "force_loopback",
		 value_kind::boolean, strings({"true"})},
	};
	for (const auto &r : refused) {
		EXPECT_FALSE(tx.add_entry(entry_action::change, r.name, r.kind,
					  r.values))
			<< r.why;
		EXPECT_EQ(last_error(), repository_error::invalid_argument) << r.why;
	}
	EXPECT_TRUE(tx.add_entry(entry_action::change, "port", value_kind::string,
				 {property_value{std::string(max_value_length, 'v')}}));
	EXPECT_EQ(tx.commit(), 1);
}

TEST(RepositoryTransactions, DeletedGroupFailsTheCommit)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();
	auto group = repo.add_group(svc, "g", "application", 0);
	transaction tx(repo);
	tx.start(*group);
	tx.add_entry(entry_action::create, "p", value_kind::string, strings({"v"}));
	ASSERT_TRUE(repo.delete_group(*repo.get_group(svc, "g")));
	EXPECT_EQ(tx.commit(), -1);
	EXPECT_EQ(last_error(), repository_error::deleted);
}

TEST(RepositoryInstance, RefreshesAreCounted)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();
	ASSERT_TRUE(repo.refresh_instance(client_instance));
	ASSERT_TRUE(repo.refresh_instance(client_instance));
	EXPECT_EQ(repo.refresh_count(client_instance), 2);
	EXPECT_FALSE(repo.refresh_instance("svc:/network/nfs/fedfs-client:other"));
}

TEST(RepositoryErrors, LastFailureBelongsToItsThread)
{
	scoped_repository scoped;
	auto [repo, svc] = open_client();
	EXPECT_FALSE(repo.get_group(svc, "absent"));
	std::thread other([&] {
		EXPECT_EQ(last_error(), repository_error::none);
		EXPECT_STREQ(last_error_text(), "no error");
		EXPECT_FALSE(repo.decode_instance("bad"));
		EXPECT_EQ(last_error(), repository_error::invalid_argument);
	});
	other.join();
	EXPECT_EQ(last_error(), repository_error::not_found);
	EXPECT_STREQ(last_error_text(), "entity not found");
}

} // namespace
