// SPDX-License-Identifier: MIT
// Junctions answered by a real NFS server: a junction made from an FSN on
// the test NSDB in the export of a private NFS-Ganesha is a referral to
// exactly the location the NSDB holds, follows the NSDB when refreshed
// (once, and following its changes), and is left alone when its FSN is
// gone; a normal directory beside it is served as before.  Skipped where
// Ganesha cannot run (it needs root and the nfs-ganesha packages).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/background_tool.h"
#include "tests/support/junction_support.h"
#include "tests/support/nfs_server.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;

namespace {

class ToolJunctionNfs : public testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		nfs = nfs_server::shared(why);
		if (nfs == nullptr)
			GTEST_SKIP() << why;
		nsdb.emplace(nsdb_server::shared(), files);
	}

	// A directory of the export, made afresh, and its path for clients.
	std::string exported(const std::string &name, std::string &client_path)
	{
		const std::string dir = nfs->export_dir() + "/" + name;
		std::filesystem::remove_all(dir);
		if (mkdir(dir.c_str(), 0755) != 0)
			throw std::runtime_error("cannot make " + dir);
		client_path = nfs->pseudo() + "/" + name;
		return dir;
	}

	// The locations the server refers a client to, once it refers to want.
	std::vector<std::string> referral_once(const std::string &path,
					       const std::vector<std::string> &want)
	{
		std::vector<std::string> seen;
		eventually([&] { return (seen = nfs->ask(path).locations()) == want; });
		return seen;
	}

	nfs_server *nfs = nullptr;
	temp_dir files;
	scoped_repository repository;
	std::optional<junction_nsdb> nsdb;
};

TEST_F(ToolJunctionNfs, TheReferralIsWhatTheNsdbHoldsAndFollowsIt)
{
	const fsn_made fsn = nsdb->create_fsn({"fs1.example.net:/export/projects"});
	std::string junction_path, plain_path;
	const std::string dir = exported("projects", junction_path);
	const std::string plain = exported("plain", plain_path);
	tool_result made = run_fedfs(nsdb->reader() + std::vector<std::string>{
		"junction", "create", dir, fsn.fsn, "--for", "ganesha", "--fs-root", junction_path});
	ASSERT_EQ(made.status, 0) << made.err;

	nfs4_answer a = nfs->ask(junction_path);
	EXPECT_EQ(a.lookup, "NFS4_OK");
	EXPECT_EQ(a.getattr, "NFS4_OK");
	EXPECT_EQ(a.getfh, "NFS4ERR_MOVED");
	EXPECT_EQ(a.locations(), std::vector<std::string>{"fs1.example.net:/export/projects"});
	EXPECT_EQ(a.fs_locations["fs_root"], junction_path);

	// The NSDB moves the file set: refreshed once, the next request sees it.
	nsdb->delete_fsl(fsn, 0);
	const std::string moved = nsdb->add_fsl(fsn.fsn, "fs2.example.net:/export/moved");
	tool_result refreshed = run_fedfs({"junction", "refresh", nfs->export_dir()});
	EXPECT_EQ(refreshed.status, 0) << refreshed.err;
	EXPECT_EQ(refreshed.out, "changed   " + dir + "\n");
	EXPECT_EQ(nfs->ask(junction_path).locations(),
		  std::vector<std::string>{"fs2.example.net:/export/moved"});

	// Followed, the move reaches the server with nothing else run.
	background_fedfs follower(
		{"junction", "refresh", "--follow", "--interval", "3600", nfs->export_dir()});
	ASSERT_TRUE(eventually([&] { return follower.output().find("unchanged") != std::string::npos; }))
		<< follower.output();
	nsdb->add_fsl(fsn.fsn, "fs3.example.net:/export/again");
	nsdb->delete_fsl({fsn.fsn, {moved}}, 0);
	const std::vector<std::string> again{"fs3.example.net:/export/again"};
	EXPECT_EQ(referral_once(junction_path, again), again) << follower.output();
	EXPECT_EQ(follower.stop(), 0);

	// Its FSN deleted: reported, and the referral stays as it was.
	nsdb->delete_fsn(fsn);
	tool_result orphan = run_fedfs({"junction", "refresh", dir});
	EXPECT_EQ(orphan.status, 1);
	EXPECT_NE(orphan.out.find("failed    " + dir + ": no FSN " + fsn.fsn), std::string::npos)
		<< orphan.out;
	EXPECT_EQ(nfs->ask(junction_path).locations(), again);

	// The directory beside it was never a referral.
	nfs4_answer p = nfs->ask(plain_path);
	EXPECT_EQ(p.getfh, "NFS4_OK");
	EXPECT_TRUE(p.fs_locations.is_null());
	EXPECT_EQ(mode_of(plain), 0755u);
}

} // namespace
