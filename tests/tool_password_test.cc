// SPDX-License-Identifier: MIT
// Bind passwords in the fedfs command: typed on a real pseudo-terminal with
// echo off, or read from a file; never in the output, in the process's
// arguments or in a log line (-v shows the library's log lines on stderr).
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;

namespace {

class ToolPassword : public testing::Test {
protected:
	ToolPassword() : srv(nsdb_server::shared())
	{
		srv.reset();
		password_file = write_file("admin.pw", srv.admin_password());
		wrong_file = write_file("wrong.pw", wrong);
	}

	std::string write_file(const std::string &name, const std::string &text)
	{
		std::string path = files.file(name);
		std::ofstream(path) << text;
		chmod(path.c_str(), 0600);
		return path;
	}

	std::vector<std::string> nsdb() const
	{
		return {"--nsdb", srv.host() + ":" + std::to_string(srv.port())};
	}

	// The prompt for -W, then what the terminal shows for the password.
	pty_result prompted_run(const std::vector<std::string> &args, const std::string &typed,
				const std::string &prompt = "Enter LDAP Password: ")
	{
		return run_fedfs_on_pty(args, prompt, typed + "\n", [&](pid_t pid, bool echo_on) {
			EXPECT_FALSE(echo_on) << "echo is on while the password is typed";
			EXPECT_EQ(process_arguments(pid).find(typed), std::string::npos);
		});
	}

	nsdb_server &srv;
	scoped_repository repository;
	temp_dir files;
	const std::string wrong = "wr0ng-Passw0rd";
	std::string password_file, wrong_file;
};

TEST_F(ToolPassword, TypedOnTheTerminalWithEchoOff)
{
	pty_result ok = prompted_run(nsdb() + std::vector<std::string>{
		"-v", "-D", srv.admin_dn(), "-W", "fsn", "create", "server1:/export/a"},
		srv.admin_password());
	EXPECT_EQ(ok.status, 0) << ok.transcript;
	EXPECT_NE(ok.transcript.find("FSN "), std::string::npos) << ok.transcript;
	EXPECT_EQ(ok.transcript.find(srv.admin_password()), std::string::npos) << ok.transcript;

	// A wrong one fails the bind; -v shows the library's lines, without it.
	pty_result refused = prompted_run(nsdb() + std::vector<std::string>{
		"-v", "-D", srv.admin_dn(), "-W", "fsn", "create", "server1:/export/a"}, wrong);
	EXPECT_EQ(refused.status, 1) << refused.transcript;
	EXPECT_NE(refused.transcript.find("nsdb_connect: ldap_simple_bind_s() failed"),
		  std::string::npos) << refused.transcript;
	EXPECT_EQ(refused.transcript.find(wrong), std::string::npos) << refused.transcript;
}

TEST_F(ToolPassword, StoredForTheNsdbAndAskedForWhenTheSettingsHoldNone)
{
	// Stored with -W: shown only as set.
	pty_result stored = prompted_run(nsdb() + std::vector<std::string>{
		"-D", srv.admin_dn(), "-W", "settings", "store"}, srv.admin_password());
	EXPECT_EQ(stored.status, 0) << stored.transcript;
	EXPECT_NE(stored.transcript.find("password  set"), std::string::npos) << stored.transcript;
	EXPECT_EQ(stored.transcript.find(srv.admin_password()), std::string::npos);

	// Stored without a password: an update asks for it on the terminal
	// through the library, with the bind DN in the prompt.
	ASSERT_EQ(run_fedfs(nsdb() + std::vector<std::string>{"-D", srv.admin_dn(), "settings", "store"}).status, 0);
	pty_result asked = prompted_run(nsdb() + std::vector<std::string>{"fsn", "create", "s:/x"},
					srv.admin_password(),
					"Enter password for " + srv.admin_dn() + ":");
	EXPECT_EQ(asked.status, 0) << asked.transcript;
	EXPECT_EQ(asked.transcript.find(srv.admin_password()), std::string::npos);
}

// nsdb check asks for the password of -W before its first step prints.
TEST_F(ToolPassword, NsdbCheckAsksBeforeItsFirstStep)
{
	pty_result r = prompted_run(nsdb() + std::vector<std::string>{"-D", srv.admin_dn(), "-W",
								       "nsdb", "check"},
				    srv.admin_password());
	const size_t prompt = r.transcript.find("Enter LDAP Password: ");
	ASSERT_NE(prompt, std::string::npos) << r.transcript;
	EXPECT_LT(prompt, r.transcript.find("name resolution")) << r.transcript;
	EXPECT_NE(r.transcript.find("ok      bind: as " + srv.admin_dn()), std::string::npos)
		<< r.transcript;
}

TEST_F(ToolPassword, ReadFromAFileAndNeverShown)
{
	const auto admin = nsdb() + std::vector<std::string>{"-v", "-D", srv.admin_dn(), "-y", password_file};
	tool_result created = run_fedfs(admin + std::vector<std::string>{"fsn", "create", "s1:/export/a"});
	ASSERT_EQ(created.status, 0) << created.err;
	const std::string fsn = created.out.substr(created.out.find("FSN") + 5, 36);

	const std::vector<std::vector<std::string>> runs = {
		admin + std::vector<std::string>{"--timeout", "10", "resolve", fsn},
		admin + std::vector<std::string>{"--json", "fsn", "delete", fsn, "--all"},
	};
	for (const auto &args : runs) {
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ((r.out + r.err).find(srv.admin_password()), std::string::npos);
	}

	// Failures: the log lines (shown by -v) and the error name the reason,
	// never the password.
	for (const auto &extra : std::vector<std::vector<std::string>>{{}, {"--timeout", "10"}}) {
		tool_result r = run_fedfs(nsdb() + extra + std::vector<std::string>{
			"-v", "-D", srv.admin_dn(), "-y", wrong_file, "fsn", "create", "s:/x"});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("nsdb_connect: ldap_simple_bind_s() failed: Invalid credentials"),
			  std::string::npos) << r.err;
		EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << r.err;
		// Without what Cyrus SASL logs whenever it loads its plugins.
		EXPECT_EQ(r.err.find("_sasl_plugin_load"), std::string::npos) << r.err;
	}
}

} // namespace
