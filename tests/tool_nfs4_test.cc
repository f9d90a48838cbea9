// SPDX-License-Identifier: MIT
// The fedfs command's NFSv4 helpers, end to end: paths to XDR and back,
// the junction data of real files, and fs_locations4 files written and
// summarised, in text and JSON.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;

namespace {

// /export/home as an XDR pathname4: two components, "export" padded.
constexpr const char *export_home_xdr = "00000002"
					"00000006"
					"6578706f72740000"
					"00000004"
					"686f6d65";

std::string to_hex(const std::string &bytes)
{
	std::string hex;
	for (unsigned char b : bytes) {
		static constexpr char digits[] = "0123456789abcdef";
		hex += digits[b >> 4];
		hex += digits[b & 0xf];
	}
	return hex;
}

class ToolNfs4 : public testing::Test {
protected:
	scoped_repository repository;
	temp_dir files;
};

TEST_F(ToolNfs4, PathsGoToXdrAndBack)
{
	for (const char *path : {"/export/home", "//export//home/"}) {
		SCOPED_TRACE(path);
		tool_result r = run_fedfs({"nfs4", "path2xdr", path});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, std::string(export_home_xdr) + "\n");
	}
	EXPECT_EQ(run_fedfs({"nfs4", "xdr2path", export_home_xdr}).out, "/export/home\n");
	EXPECT_EQ(parsed(run_fedfs({"--json", "nfs4", "path2xdr", "/export/home"})),
		  (json{{"path", "/export/home"}, {"xdr", export_home_xdr}}));
	EXPECT_EQ(parsed(run_fedfs({"--json", "nfs4", "xdr2path", "00000000"})),
		  (json{{"xdr", "00000000"}, {"path", ""}}));

	tool_result truncated = run_fedfs({"nfs4", "xdr2path", "0000000200000006"});
	EXPECT_EQ(truncated.status, 1);
	EXPECT_NE(truncated.err.find("is not the XDR of a pathname4"), std::string::npos);
}

TEST_F(ToolNfs4, ShowsTheJunctionDataOfFiles)
{
	const std::string link = files.file("link");
	ASSERT_EQ(symlink("nfs://fs1//export/home", link.c_str()), 0);
	EXPECT_EQ(run_fedfs({"nfs4", "junction", link}).out, "nfs://fs1//export/home\n");
	json doc = parsed(run_fedfs({"--json", "nfs4", "junction", link}));
	EXPECT_EQ(doc["data"], "nfs://fs1//export/home");

	const std::string plain = files.file("plain");
	std::ofstream(plain) << "no junction here\n";
	tool_result none = run_fedfs({"nfs4", "junction", plain});
	EXPECT_EQ(none.status, 1);
	EXPECT_NE(none.err.find("holds no junction data"), std::string::npos) << none.err;

	const std::string dir = files.file("dir");
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	if (setxattr(plain.c_str(), "user.TRVKreferral", "x", 1, 0) != 0)
		GTEST_SKIP() << "the temporary file system refuses user extended attributes";

	// Data that is not plain text (a NUL inside, a control character, not
	// UTF-8) is shown whole in hex, and the command says it is binary.
	const struct {
		const char *why;
		std::string data;
		bool text;
	} cases[] = {
		{"text", "nfs://fs1//export/home", true},
		{"UTF-8 text", "nfs://fs1//donn\xc3\xa9" "es", true},
		{"a NUL inside", std::string("junction\0more", 13), false},
		{"control characters", "\x01\x02junction", false},
		{"an escape sequence", "\x1b]0;owned\x07", false},
		{"bytes that are not UTF-8", "\xff\xfejunction", false},
		{"a C1 control in UTF-8", "\xc2\x9b" "31m", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		for (const std::string &file : {plain, dir}) {
			ASSERT_EQ(setxattr(file.c_str(), "user.TRVKreferral", c.data.data(), c.data.size(), 0), 0);
			const std::string hex = to_hex(c.data);
			tool_result r = run_fedfs({"nfs4", "junction", file});
			EXPECT_EQ(r.status, c.text ? 0 : 1) << r.err;
			EXPECT_EQ(r.out, (c.text ? c.data : "hex " + hex) + "\n");
			if (!c.text) {
				EXPECT_NE(r.err.find("the junction data is binary (" + std::to_string(c.data.size()) + " bytes"),
					  std::string::npos) << r.err;
			}
			tool_result j = run_fedfs({"--json", "nfs4", "junction", file});
			EXPECT_EQ(j.status, c.text ? 0 : 1) << j.err;
			json doc = json::parse(j.out);
			EXPECT_EQ(doc["hex"], hex);
			EXPECT_EQ(doc["binary"], !c.text);
			EXPECT_EQ(doc["data"], c.text ? json(c.data) : json(nullptr));
		}
	}

	// A link target cannot hold a NUL, but can hold an escape sequence.
	const std::string escape_link = files.file("escape-link");
	ASSERT_EQ(symlink("\x1b[2J", escape_link.c_str()), 0);
	tool_result r = run_fedfs({"nfs4", "junction", escape_link});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "hex 1b5b324a\n");
}

// Only regular files are read (and, for junctions, directories and links):
// opening a FIFO would wait for a writer, a device could be anything.
TEST_F(ToolNfs4, FifosAndDevicesAreRefusedWithoutWaiting)
{
	const std::string fifo = files.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const auto &args : std::vector<std::vector<std::string>>{
		     {"nfs4", "summary", fifo}, {"nfs4", "junction", fifo},
		     {"nfs4", "summary", "/dev/null"}, {"nfs4", "junction", "/dev/null"}}) {
		SCOPED_TRACE(testing::PrintToString(args));
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
	}
}

// A location file is made new beside its name and renamed into place: a
// link planted at the name is replaced, never written through, and the
// mode is 0644 whatever the umask.
TEST_F(ToolNfs4, LocationFilesNeverWriteThroughALink)
{
	const std::string victim = files.file("victim");
	std::ofstream(victim) << "precious";
	chmod(victim.c_str(), 0600);
	const std::string out = files.file("out.xdr");
	ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);

	const mode_t saved = umask(0);
	tool_result r = run_fedfs({"nfs4", "locations", "-o", out, "fs1:/export"});
	tool_result again = run_fedfs({"nfs4", "locations", "-o", out, "fs2:/export"});
	umask(saved);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(again.status, 0) << again.err;

	std::ifstream in(victim);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "precious");
	struct stat st;
	ASSERT_EQ(lstat(out.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(run_fedfs({"nfs4", "summary", out}).out, "fs2:/export\n");

	// Nothing else is left in the directory.
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(files.path()))
		names.push_back(entry.path().filename());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"out.xdr", "victim"}));

	// A name that is neither a file nor a link is left alone.
	const std::string fifo = files.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	tool_result refused = run_fedfs({"nfs4", "locations", "-o", fifo, "fs1:/export"});
	EXPECT_EQ(refused.status, 2);
	EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
	tool_result nowhere = run_fedfs({"nfs4", "locations", "-o", files.file("no/such/dir"), "fs1:/export"});
	EXPECT_EQ(nowhere.status, 1);
	EXPECT_NE(nowhere.err.find("cannot open the directory"), std::string::npos) << nowhere.err;
}

TEST_F(ToolNfs4, WritesAndSummarisesLocationFiles)
{
	const std::string file = files.file("locations.xdr");
	tool_result written = run_fedfs({"nfs4", "locations", "-o", file, "--root", "/vol",
					 "fs1,fs2:/export/home", "fs3:/"});
	ASSERT_EQ(written.status, 0) << written.err;
	EXPECT_EQ(written.out.rfind("wrote ", 0), 0u);

	EXPECT_EQ(run_fedfs({"nfs4", "summary", file}).out, "fs1,fs2:/export/home\nfs3:/\n");
	EXPECT_EQ(parsed(run_fedfs({"--json", "nfs4", "summary", file})), json::parse(R"({
		"fs_root": "/vol",
		"locations": [{"servers": ["fs1", "fs2"], "rootpath": "/export/home"},
			      {"servers": ["fs3"], "rootpath": "/"}]})"));

	// What was written is the XDR of exactly that value.
	std::ifstream in(file, std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(parsed(run_fedfs({"--json", "nfs4", "locations", "-o", file, "--root", "/vol",
				    "fs1,fs2:/export/home", "fs3:/"}))["bytes"],
		  bytes.size());

	const std::string garbage = files.file("garbage");
	std::ofstream(garbage) << "\xff\xff\xff\xff not XDR";
	tool_result bad = run_fedfs({"nfs4", "summary", garbage});
	EXPECT_EQ(bad.status, 1);
	EXPECT_NE(bad.err.find("holds no valid XDR fs_locations4"), std::string::npos) << bad.err;
}

} // namespace
