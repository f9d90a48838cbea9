// SPDX-License-Identifier: MIT
// The fedfs command's usage errors: bad input in every subcommand family
// gets one line on standard error and exit status 2, never a crash and
// never an attempt at the operation; and every subcommand has --help.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;

namespace {

int line_count(const std::string &text)
{
	int lines = 0;
	for (char c : text)
		lines += c == '\n';
	return lines;
}

struct usage_case {
	const char *why;
	std::vector<std::string> args;
	const char *message; // a piece of the one-line error
};

class ToolUsage : public testing::Test {
protected:
	scoped_repository repository; // keeps every run away from /var/lib/fedfs
};

TEST_F(ToolUsage, BadInputEndsWithStatusTwoAndOneLine)
{
	// An NSDB nobody listens on: a case that got as far as the network
	// would fail with status 1, not 2.
	const std::string nowhere = "127.0.0.1:1";
	const usage_case cases[] = {
		{"no subcommand", {}, "subcommand is required"},
		{"an unknown subcommand", {"frobnicate"}, "argument 1 names no subcommand here"},
		{"an unknown subcommand below one", {"fsn", "frobnicate"}, "choose one of create or delete"},
		{"no subcommand below one", {"fsn"}, "fedfs fsn: a subcommand is required: create or delete"},
		{"a location without a colon", {"--nsdb", nowhere, "fsn", "create", "server-export"}, "is not SERVER[:PORT]:PATH"},
		{"a location without a server", {"--nsdb", nowhere, "fsn", "create", ":/export"}, "a server name is missing"},
		{"a relative path", {"--nsdb", nowhere, "fsl", "add", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "s:export"}, "with an absolute PATH"},
		{"a path component over 255 bytes", {"--nsdb", nowhere, "fsn", "create", "s:/" + std::string(256, 'a')}, "longer than 255"},
		{"two servers for one FSL", {"--nsdb", nowhere, "fsn", "create", "a,b:/export"}, "one server"},
		{"a port that is not a number", {"--nsdb", "127.0.0.1:ldap", "nces"}, "is not a number"},
		{"a port out of range", {"--nsdb", "127.0.0.1:65536", "nces"}, "is not a number from 1 to 65535"},
		{"an empty port", {"--nsdb", "127.0.0.1:", "nces"}, "is not a number"},
		{"an IPv6 address without brackets", {"--nsdb", "::1", "nces"}, "brackets"},
		{"a default port that is not a number", {"settings", "default", "host:12x"}, "is not a number"},
		{"an FSN that is no UUID", {"--nsdb", nowhere, "resolve", "not-a-uuid"}, "is not a UUID"},
		{"an FSL that is no UUID", {"--nsdb", nowhere, "-D", "cn=x", "-y", "/dev/null", "fsl", "delete", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "x"}, "is not a UUID"},
		{"an unknown location type", {"--nsdb", nowhere, "resolve", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "--type", "afs"}, "afs"},
		{"a missing password file", {"--nsdb", nowhere, "-D", "cn=admin,o=fedfs", "-y", "/nonexistent/pw", "nces"}, "/nonexistent/pw"},
		{"a password file that is a device", {"--nsdb", nowhere, "-D", "cn=admin,o=fedfs", "-y", "/dev/null", "nces"}, "not a regular file"},
		{"-D without a password", {"--nsdb", nowhere, "-D", "cn=admin,o=fedfs", "nces"}, "-D needs a password"},
		{"a password without -D", {"--nsdb", nowhere, "-y", "/dev/null", "nces"}, "add -D"},
		{"-W and -y together", {"--nsdb", nowhere, "-D", "cn=x", "-W", "-y", "/dev/null", "nces"}, "choose one"},
		{"-W without a terminal", {"--nsdb", nowhere, "-D", "cn=x", "-W", "nces"}, "needs a terminal"},
		{"a timeout that is not a number", {"--nsdb", nowhere, "--timeout", "soon", "nces"}, "--timeout"},
		{"a timeout of zero", {"--nsdb", nowhere, "--timeout", "0", "nces"}, "above 0"},
		{"a delete without credentials", {"--nsdb", nowhere, "fsn", "delete", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002"}, "needs a bind DN and password"},
		{"a missing CA file", {"--nsdb", nowhere, "settings", "store", "--cafile", "/nonexistent/ca.pem"}, "/nonexistent/ca.pem"},
		{"a bad security type", {"settings", "store", "--security", "kerberos"}, "kerberos"},
		{"a bad loopback setting", {"settings", "loopback", "maybe"}, "maybe"},
		{"hex with an odd number of digits", {"nfs4", "xdr2path", "000"}, "odd number"},
		{"hex with a letter that is no digit", {"nfs4", "xdr2path", "zz"}, "not hexadecimal"},
		{"a path holding a newline", {"nfs4", "path2xdr", "/a\nb"}, "newline"},
		{"a missing junction file", {"nfs4", "junction", "/nonexistent/junction"}, "/nonexistent/junction"},
		{"a missing locations file", {"nfs4", "summary", "/nonexistent/locations"}, "/nonexistent/locations"},
		{"a locations file that is a directory", {"nfs4", "summary", "/"}, "not a regular file"},
		{"an empty server in a location", {"nfs4", "locations", "-o", "/dev/null", "a,,b:/x"}, "a server name is missing"},
		{"a location without -o", {"nfs4", "locations", "a:/x"}, "output"},
		// A location's path that a resolution would refuse is never written.
		{"a location's path with a \"..\"", {"--nsdb", nowhere, "fsn", "create", "fs1:/a b/../etc"}, "\"fs1:/a b/../etc\": a location's path cannot hold a \".\" or \"..\" component"},
		{"a location's path with a \".\"", {"--nsdb", nowhere, "fsl", "add", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "fs1:/a/."}, "cannot hold a \".\" or \"..\" component"},
		{"a location's path with an escape", {"--nsdb", nowhere, "fsn", "create", "fs1:/a\x1b[2J"}, "\"fs1:/a\\x1b[2J\": a location's path cannot hold a control character (\\x1b)"},
		{"a relative --fs-root", {"junction", "create", "/", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "--fs-root", "export/x"}, "--fs-root export/x: the path must be absolute"},
		{"a location's path with a tab", {"nfs4", "locations", "-o", "/dev/null", "fs1:/a\tb"}, "cannot hold a control character (\\x09)"},
		// Names and places as LDAP administrators write them, checked alike
		// wherever they are given.
		{"a URI with a DN", {"--nsdb", "ldap://127.0.0.1:389/o=fedfs", "nces"}, "without a DN"},
		{"a URI of another scheme", {"-H", "http://127.0.0.1", "nces"}, "ldap://, ldaps:// and ldapi://"},
		{"both --nsdb and -H", {"--nsdb", nowhere, "-H", "ldap://" + nowhere, "nces"}, "choose one"},
		{"-x with -Y", {"-x", "-Y", "GSSAPI", "--nsdb", nowhere, "nces"}, "choose one"},
		{"a misspelt option", {"--jsn", "nces"}, "unknown option --jsn; did you mean --json?"},
		{"a location's port out of range", {"--nsdb", nowhere, "fsn", "create", "s:99999:/x"}, "the port \"99999\" is not a number from 1 to 65535"},
		{"a location's port that is no number", {"--nsdb", nowhere, "fsn", "create", "s:abc:/x"}, "the port \"abc\""},
		{"a server name with a blank", {"--nsdb", nowhere, "fsn", "create", "a b:/x"}, "is not a server name"},
		{"a server name with a %", {"--nsdb", nowhere, "fsl", "add", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "a%41:/x"}, "is not a server name"},
		{"a server name with an empty label", {"--nsdb", "a..b", "nces"}, "no empty label"},
		{"a server name with an escape", {"--nsdb", nowhere, "fsn", "create", "a\x1b[2Jb:/x"}, "\"a\\x1b[2Jb\" is not a server name"},
		{"a replica that is no server name", {"--nsdb", nowhere, "settings", "store", "--replica", "a_b"}, "is not a server name"},
		{"a replica given as a URI", {"--nsdb", nowhere, "settings", "store", "--replica", "ldap://a"}, "not a URI"},
		{"a relative path to encode", {"nfs4", "path2xdr", "relative/path"}, "must be absolute"},
		{"an annotation without =", {"--nsdb", nowhere, "fsn", "create", "--annotation", "owner"}, "give KEY=VALUE"},
		{"an annotation without a key", {"--nsdb", nowhere, "fsn", "create", "--annotation", "=ops"}, "the key is empty"},
		{"an annotation half quoted", {"--nsdb", nowhere, "fsn", "create", "--annotation", "\"k\" = v"}, "not \"KEY\" = \"VALUE\""},
		{"the old annotations option", {"--nsdb", nowhere, "fsn", "create", "--annotations", "a=b"}, "give each annotation as --annotation"},
		{"the old FSL annotations option", {"--nsdb", nowhere, "fsl", "add", "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002", "s:/x", "--fsl-annotations", "a"}, "give each annotation as --annotation"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		tool_result r = run_fedfs(c.args);
		EXPECT_EQ(r.status, 2) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(line_count(r.err), 1) << r.err;
		EXPECT_EQ(r.err.rfind("fedfs: ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

TEST_F(ToolUsage, PasswordOnTheCommandLineIsRefusedWithoutEchoingIt)
{
	const std::string pw = "Tr0ub4dor-on-the-command-line";
	const std::vector<std::vector<std::string>> spellings = {
		{"-D", "cn=admin,o=fedfs", "-w", pw, "nces"},
		{"nces", "-w" + pw},
		{"-w=" + pw, "nces"},
		{"-vw" + pw, "nces"},          // in a cluster of flags
		{"-vWw", pw, "nces"},
		{"-Dcn=x", "-w" + pw, "nces"}, // after -D with its value attached
		{"--password", pw, "nces"},
		{"--password=" + pw, "nces"},
		{"--pass=" + pw, "nces"},      // abbreviations of --password
		{"--pa", pw, "nces"},
		{"--passwd", pw, "nces"},
		{"--PASSWORD=" + pw, "nces"},
		{"--bindpw", pw, "nces"},
		{"--pw=" + pw, "nces"},
		{"nces", "--", "-w" + pw},
	};
	for (const auto &args : spellings) {
		SCOPED_TRACE(testing::PrintToString(args));
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
		EXPECT_EQ((r.out + r.err).find(pw), std::string::npos) << r.err;
	}

	// A "w" inside the value of -D, -y or -o is no password option.
	tool_result dn = run_fedfs({"-Dcn=www", "-y/nonexistent/w.pw", "nces"});
	EXPECT_EQ(dn.err.find("never taken from the command line"), std::string::npos) << dn.err;
}

TEST_F(ToolUsage, ArgumentsThatCannotBePlacedAreNotEchoed)
{
	// A password typed where no option takes it would otherwise be
	// printed back in the usage error.
	const std::string pw = "Hunter2-out-of-place";
	const usage_case cases[] = {
		{"after an unknown option", {"--secret", pw, "nces"}, "unknown option --secret; argument 2 is not expected"},
		{"an unknown option with a value", {"--secret=" + pw, "nces"}, "unknown option --secret (its value not shown)"},
		{"in a cluster of unknown options", {"-q" + pw, "nces"}, "unknown option -q (what follows it in argument 1 not shown)"},
		{"where the subcommand goes", {"-D", "cn=admin", pw}, "argument 3 names no subcommand"},
		{"before the subcommand", {"-D", "cn=admin", pw, "nces"}, "argument 3"},
		{"after a subcommand", {"nces", pw}, "argument 2"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		tool_result r = run_fedfs(c.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(line_count(r.err), 1) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_EQ((r.out + r.err).find(pw), std::string::npos) << r.err;
	}
}

TEST_F(ToolUsage, EverySubcommandHasHelp)
{
	const std::vector<std::vector<std::string>> subcommands = {
		{}, {"nces"}, {"resolve"}, {"fsns"}, {"fsn"}, {"fsn", "create"}, {"fsn", "delete"},
		{"fsl"}, {"fsl", "add"}, {"fsl", "delete"}, {"settings"}, {"settings", "store"},
		{"settings", "show"}, {"settings", "list"}, {"settings", "delete"},
		{"settings", "default"}, {"settings", "loopback"}, {"nfs4"}, {"nfs4", "path2xdr"},
		{"nfs4", "xdr2path"}, {"nfs4", "junction"}, {"nfs4", "summary"},
		{"nfs4", "locations"}};
	for (auto args : subcommands) {
		args.push_back("--help");
		SCOPED_TRACE(testing::PrintToString(args));
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("Usage: fedfs"), std::string::npos) << r.out;
	}
}

} // namespace
