// SPDX-License-Identifier: MIT
// The fedfs command's junctions, end to end against the real NSDB and real
// extended attributes: made from an FSN, shown and checked, listed,
// refreshed (once, and following the NSDB's changes), deleted, and written
// out as exports(5) lines.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fedfs.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/background_tool.h"
#include "tests/support/junction_support.h"
#include "tests/support/nfs4_records.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;

namespace {

// A tmpfs mounted on a directory while it lives, where the test may mount
// one (as root); mounted() says whether it is.
class scoped_mount {
public:
	explicit scoped_mount(const std::string &dir) : dir_(dir)
	{
		mounted_ = mount("fedfs-test", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
	}
	~scoped_mount()
	{
		if (mounted_)
			umount2(dir_.c_str(), MNT_DETACH);
	}
	bool mounted() const { return mounted_; }

private:
	std::string dir_;
	bool mounted_ = false;
};

class ToolJunction : public testing::Test {
protected:
	ToolJunction() : nsdb(nsdb_server::shared(), files) {}

	temp_dir files;
	scoped_repository repository;
	junction_nsdb nsdb;
};

TEST_F(ToolJunction, MadeShownCheckedAndDeleted)
{
	const fsn_made fsn = nsdb.create_fsn({"fs1.example.net:/export/projects",
					     "fs2.example.net:/export/projects-replica"});
	// A directory in use: it holds a file, and its mode is its own.
	const std::string dir = files.file("projects");
	ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
	std::ofstream(dir + "/kept") << "data";

	json made = parsed(run_fedfs(nsdb.reader() + std::vector<std::string>{
		"--json", "junction", "create", dir, fsn.fsn, "--for", "ganesha"}));
	EXPECT_EQ(made["fsn"], fsn.fsn);
	EXPECT_EQ(made["ganesha"], "fs1.example.net:/export/projects");

	// The library's junction data: every location in the NSDB's order,
	// fs_root the junction's absolute path.
	junction_data data = read_junction_data(dir);
	EXPECT_EQ(data.fs_root, dir);
	EXPECT_EQ(data.locations, (std::vector<std::string>{
		"fs1.example.net:/export/projects", "fs2.example.net:/export/projects-replica"}));
	// Ganesha's: its one location and its mode (sticky, no execute bit).
	EXPECT_EQ(xattr(dir, "user.fs_location"), "fs1.example.net:/export/projects");
	EXPECT_EQ(mode_of(dir), 01640);
	const std::optional<std::string> origin = xattr(dir, "user.fedfs.junction");
	ASSERT_TRUE(origin);
	EXPECT_NE(origin->find("fsn=" + fsn.fsn + "\n"), std::string::npos);
	EXPECT_NE(origin->find("nsdb=" + nsdb.address() + "\n"), std::string::npos);

	tool_result shown = run_fedfs({"junction", "show", dir, "--check"});
	EXPECT_EQ(shown.status, 0) << shown.err;
	EXPECT_NE(shown.out.find("location  fs2.example.net:/export/projects-replica"),
		  std::string::npos) << shown.out;
	EXPECT_NE(shown.out.find("current"), std::string::npos) << shown.out;

	// The NSDB moves on: the check says so, and what the NSDB holds.
	nsdb.add_fsl(fsn.fsn, "fs3.example.net:/export/new");
	tool_result stale = run_fedfs({"--json", "junction", "show", dir, "--check"});
	EXPECT_EQ(stale.status, 1);
	json doc = json::parse(stale.out);
	EXPECT_EQ(doc["check"]["current"], false);
	EXPECT_EQ(doc["check"]["nsdb_locations"].size(), 3u);
	EXPECT_NE(stale.err.find("junction refresh"), std::string::npos) << stale.err;

	tool_result deleted = run_fedfs({"junction", "delete", dir});
	EXPECT_EQ(deleted.status, 0) << deleted.err;
	for (const char *name : {"user.TRVKreferral", "user.fs_location", "user.fedfs.junction"})
		EXPECT_FALSE(xattr(dir, name)) << name;
	EXPECT_EQ(mode_of(dir), 0750);
	EXPECT_EQ(access((dir + "/kept").c_str(), F_OK), 0) << "what the directory held stays";
	EXPECT_EQ(run_fedfs({"junction", "delete", dir}).status, 1) << "no junction any more";
}

TEST_F(ToolJunction, WhatCannotBeMadeIsSaidAndNothingIsWritten)
{
	const fsn_made fsn = nsdb.create_fsn({"fs1.example.net:/export/a"});
	const fsn_made v6_only = nsdb.create_fsn({"[2001:db8::1]:/export/v6"});
	// About 80 KiB of junction data: more than any file system keeps in one
	// attribute, so the write of the data fails after the origin's.
	std::vector<std::string> many;
	for (int i = 0; i < 300; ++i)
		many.push_back("fs" + std::to_string(i) + ".example.net:/" + std::string(250, 'p'));
	const fsn_made too_big = nsdb.create_fsn(many);
	const std::string dir = files.file("dir");
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	const std::string link = files.file("link");
	ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
	const std::string file = files.file("file");
	std::ofstream(file) << "x";
	const std::string taken = files.file("taken");
	ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
	ASSERT_EQ(setxattr(taken.c_str(), "user.TRVKreferral", "old", 3, 0), 0);

	const struct {
		const char *why;
		std::string path;
		std::string fsn;
		std::vector<std::string> more;
		int status;
		std::string said;
	} cases[] = {
		{"a link is not followed", link, fsn.fsn, {}, 2, "symbolic link"},
		{"a regular file", file, fsn.fsn, {}, 2, "not a directory"},
		{"a missing directory", files.file("missing"), fsn.fsn, {}, 2, "No such file"},
		{"an FSN that is not there", dir, "11111111-2222-3333-4444-555555555555", {}, 1,
		 "no FSN 11111111-2222-3333-4444-555555555555"},
		{"a UUID that is none", dir, "not-a-uuid", {}, 2, "is not a UUID"},
		{"no location Ganesha can name", dir, v6_only.fsn, {"--for", "ganesha"}, 1,
		 "NFS-Ganesha"},
		{"already a junction", taken, fsn.fsn, {}, 1, "already a junction"},
		{"too much for one attribute: what was written goes again", dir, too_big.fsn,
		 {"--for", "ganesha"}, 1, "more than its file system keeps"},
		// procfs keeps no extended attributes at all.
		{"no user attributes", "/proc/driver", fsn.fsn, {}, 1,
		 "keeps no user extended attributes"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		tool_result r = run_fedfs(nsdb.reader() + std::vector<std::string>{
			"junction", "create", c.path, c.fsn} + c.more);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
	}
	for (const char *name : {"user.TRVKreferral", "user.fs_location", "user.fedfs.junction"})
		EXPECT_FALSE(xattr(dir, name)) << name;
	EXPECT_EQ(mode_of(dir), 0755);
	EXPECT_EQ(xattr(taken, "user.TRVKreferral"), "old");
}

TEST_F(ToolJunction, ListedAndRefreshedWhereTheyChanged)
{
	const fsn_made moving = nsdb.create_fsn({"fs1.example.net:/export/a"});
	const fsn_made staying = nsdb.create_fsn({"fs2.example.net:/export/b"});
	const fsn_made going = nsdb.create_fsn({"fs3.example.net:/export/c"});
	const std::string tree = files.file("tree");
	for (const char *d : {"", "/sub", "/sub/moving", "/staying", "/going", "/plain", "/foreign",
			      "/elsewhere", "/elsewhere/hidden"})
		ASSERT_EQ(mkdir((tree + d).c_str(), 0755), 0) << d;
	ASSERT_EQ(setxattr((tree + "/foreign").c_str(), "user.TRVKreferral", "x", 1, 0), 0);
	for (const auto &[path, fsn] : {std::pair{"/sub/moving", moving.fsn},
					{"/staying", staying.fsn}, {"/going", going.fsn},
					{"/elsewhere/hidden", staying.fsn}})
		ASSERT_EQ(run_fedfs(nsdb.reader() + std::vector<std::string>{
				  "junction", "create", tree + path, fsn}).status, 0) << path;
	// A link into another tree is not followed; its junction is not this
	// tree's.
	ASSERT_EQ(rename((tree + "/elsewhere").c_str(), files.file("elsewhere").c_str()), 0);
	ASSERT_EQ(symlink(files.file("elsewhere").c_str(), (tree + "/link").c_str()), 0);

	// Another file system below the tree (where the test may mount one):
	// its junction is not this tree's.
	const std::string mounted = tree + "/mounted";
	ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
	scoped_mount other_fs(mounted);
	if (other_fs.mounted()) {
		ASSERT_EQ(mkdir((mounted + "/inside").c_str(), 0755), 0);
		ASSERT_EQ(setxattr((mounted + "/inside").c_str(), "user.TRVKreferral", "x", 1, 0), 0);
	}

	json listed = parsed(run_fedfs({"--json", "junction", "list", tree}));
	std::vector<std::string> paths;
	for (const auto &j : listed["junctions"])
		paths.push_back(j["junction"]);
	EXPECT_EQ(paths, (std::vector<std::string>{tree + "/foreign", tree + "/going",
						   tree + "/staying", tree + "/sub/moving"}));

	nsdb.delete_fsl(moving, 0);
	nsdb.add_fsl(moving.fsn, "fs9.example.net:/export/moved");
	nsdb.delete_fsn(going);
	const std::string before_going = read_junction_data(tree + "/going").raw;

	tool_result refreshed = run_fedfs({"--json", "junction", "refresh", tree});
	EXPECT_EQ(refreshed.status, 1) << "the junction of the deleted FSN failed";
	json doc = json::parse(refreshed.out);
	std::map<std::string, std::string> outcomes;
	for (const auto &j : doc["junctions"])
		outcomes[j["junction"]] = j["outcome"];
	EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
		{tree + "/foreign", "skipped"}, {tree + "/going", "failed"},
		{tree + "/staying", "unchanged"}, {tree + "/sub/moving", "changed"}}));
	EXPECT_EQ(doc["changed"], 1);
	EXPECT_EQ(doc["failed"], 1);
	EXPECT_EQ(read_junction_data(tree + "/sub/moving").locations,
		  std::vector<std::string>{"fs9.example.net:/export/moved"});
	EXPECT_EQ(read_junction_data(tree + "/going").raw, before_going) << "left alone";
	EXPECT_EQ(xattr(tree + "/foreign", "user.TRVKreferral"), "x");
	EXPECT_FALSE(xattr(tree + "/plain", "user.TRVKreferral"));

	// Text: one line each; again, nothing changes.
	tool_result again = run_fedfs({"junction", "refresh", tree + "/sub/moving"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, "unchanged " + tree + "/sub/moving\n");
	// A junction it did not make, named itself, is a failure, not passed by.
	tool_result foreign = run_fedfs({"junction", "refresh", tree + "/foreign"});
	EXPECT_EQ(foreign.status, 1);
	EXPECT_EQ(foreign.out.rfind("failed    " + tree + "/foreign: no FSN recorded", 0), 0u)
		<< foreign.out;
}

TEST_F(ToolJunction, FollowingAppliesTheNsdbsChangesAsTheyHappen)
{
	nsdb_server without_sync({.content_sync = false});
	const struct {
		const char *why;
		nsdb_server &srv;
		const char *interval;
		const char *said;
	} cases[] = {
		// A pass an hour: only content synchronization can bring the
		// change in the time waited for.
		{"content synchronization", nsdb_server::shared(), "3600", ""},
		{"passes every --interval seconds", without_sync, "1",
		 "following by polling every 1 s"},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		junction_nsdb here(c.srv, files);
		const fsn_made fsn = here.create_fsn({"fs1.example.net:/export/a"});
		const std::string tree = files.file("tree" + std::to_string(n++));
		ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
		const std::string dir = tree + "/junction";
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		ASSERT_EQ(run_fedfs(here.reader() + std::vector<std::string>{
				  "junction", "create", dir, fsn.fsn}).status, 0);

		background_fedfs follower({"junction", "refresh", "--follow", "--interval", c.interval, tree});
		ASSERT_TRUE(eventually([&] { return follower.output().find("unchanged") != std::string::npos; }))
			<< follower.output();
		here.add_fsl(fsn.fsn, "fs2.example.net:/export/b");
		EXPECT_TRUE(eventually([&] { return read_junction_data(dir).locations.size() == 2; }))
			<< follower.output();
		EXPECT_EQ(follower.stop(), 0) << "SIGTERM ends it as a success";
		const std::string out = follower.output();
		EXPECT_NE(out.find("changed   " + dir), std::string::npos) << out;
		EXPECT_NE(out.find(c.said), std::string::npos) << out;
		if (*c.said == '\0') {
			EXPECT_EQ(out.find("polling"), std::string::npos) << out;
		}
	}
}

TEST_F(ToolJunction, ExportsLinesCarryWhatExportsCanAndSayWhatNot)
{
	nfs4_records r;
	const struct {
		const char *why;
		std::string name;
		std::vector<location_parts> locations;
		std::string line; // "" when none
		size_t left_out;
	} cases[] = {
		{"every location, several servers", "both",
		 {{{"fs1", "fs2"}, {"export", "a"}}, {{"fs3"}, {"b"}}},
		 "DIR *(refer=/export/a@fs1+fs2:/b@fs3)", 0},
		{"an IPv6 address and a universal address are left out", "addresses",
		 {{{"2001:db8::1"}, {"a"}}, {{"10.0.0.1.8.2"}, {"b"}}, {{"fs4"}, {"c"}}},
		 "DIR *(refer=/c@fs4)", 2},
		{"characters refer= cannot carry", "odd",
		 {{{"fs"}, {"a:b"}}, {{"fs"}, {"a b"}}, {{"fs"}, {"a,b"}}, {{"fs"}, {"a@b"}},
		  {{"fs"}, {"a+b"}}, {{"fs"}, {"a#b"}}, {{"fs"}, {"a\"b"}}, {{"fs"}, {"a\tb"}},
		  {{"f(s"}, {"a"}}, {{"fs=1"}, {"a"}}},
		 "", 10},
		{"the export path is escaped", "with space\\and\"quote#",
		 {{{"fs5"}, {"x"}}}, "ESCAPED *(refer=/x@fs5)", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		const std::string dir = files.file(c.name);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		set_junction_data(dir, r.locations({"x"}, c.locations));
		tool_result out = run_fedfs({"--json", "junction", "exports", dir});
		EXPECT_EQ(out.status, c.line.empty() ? 1 : 0) << out.err;
		json doc = json::parse(out.out);
		ASSERT_EQ(doc["exports"].size(), 1u);
		std::string want = c.line;
		if (want.rfind("DIR ", 0) == 0)
			want.replace(0, 3, dir);
		if (want.rfind("ESCAPED ", 0) == 0)
			want.replace(0, 7, files.path() + "/with\\040space\\134and\\042quote\\043");
		EXPECT_EQ(doc["exports"][0]["line"], c.line.empty() ? json(nullptr) : json(want));
		EXPECT_EQ(doc["exports"][0]["left_out"].size(), c.left_out) << doc.dump();
	}
	// Text: comments say what was left out, so the output goes into
	// /etc/exports.d as it is.
	tool_result text = run_fedfs({"junction", "exports", files.file("addresses")});
	EXPECT_EQ(text.out.substr(0, 2), "# ");
	EXPECT_NE(text.out.find("\n" + files.file("addresses") + " *(refer=/c@fs4)\n"),
		  std::string::npos) << text.out;
}

} // namespace
