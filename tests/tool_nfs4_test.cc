// The fedfs command's NFSv4 helpers, end to end: paths to XDR and back,
// the junction data of real files, and fs_locations4 files written and
// summarised, in text and JSON.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

class ToolNfs4 : public testing::Test {
protected:
	scoped_repository repository;
	temp_dir files;
};

TEST_F(ToolNfs4, PathsGoToXdrAndBack)
{
	for (const char *path : {"/export/home", "export/home", "//export//home/"}) {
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

	const std::string binary = "\x01\x02junction";
	if (setxattr(plain.c_str(), "user.TRVKreferral", binary.data(), binary.size(), 0) != 0)
		GTEST_SKIP() << "the temporary file system refuses user extended attributes";
	EXPECT_EQ(run_fedfs({"nfs4", "junction", plain}).out, "hex 01026a756e6374696f6e\n");
	EXPECT_EQ(parsed(run_fedfs({"--json", "nfs4", "junction", plain}))["hex"],
		  "01026a756e6374696f6e");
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
