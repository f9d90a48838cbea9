// SPDX-License-Identifier: MIT
// The fedfs command's NSDB queries and updates, end to end against the real
// test NSDB: text and JSON output, both through the entry points that open
// their own session and on a kept session (--timeout), and exit status 1
// for operations that fail.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fedfs.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;

namespace {

// A newline at the very end adds no empty element, so "a\nb\n" gives two lines and empty text
// gives none. A blank line in the middle does count. The tests rely on this when they compare the
// number of lines with the number of table rows.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The UUID, host and path of an FSL in the JSON output.
std::vector<std::string> fields(const json &fsl)
{
	// The get calls throw when a value is not a string, so a null host fails the test instead of
	// slipping into a comparison. Two results are equal only if UUID, host and path all match.
	return {fsl["fsluuid"].get<std::string>(), fsl["host"].get<std::string>(),
		fsl["path"].get<std::string>()};
}

// Fixture for every test here. The directory server is shared between tests, while the object
// itself, with its temporary directory and password file, is built anew for each one.
class ToolNsdb : public testing::Test {
protected:
	// The members are constructed before this body runs, so the temporary directory exists when
	// the password file is written. Resetting at the start means that a test does not depend on
	// the one before it cleaning up: one of them removes the published NCE and never puts it back.
	ToolNsdb() : srv(nsdb_server::shared())
	{
		srv.reset();
		password_file = files.file("admin.pw");
		write_file(password_file, srv.admin_password());
	}

	// Writes the text byte for byte, including NUL bytes, and adds no newline. That matters
	// because -y takes the whole file as the password.
	static void write_file(const std::string &path, const std::string &text)
	{
		// The unnamed stream is destroyed at the end of this statement, which flushes and closes
		// the file before its mode is changed.
		std::ofstream(path) << text;
		chmod(path.c_str(), 0600);
	}

	// The tests also compare this host:port form literally with the "nsdb" member of the JSON
	// output and with error messages.
	std::string nsdb() const { return srv.host() + ":" + std::to_string(srv.port()); }
	// Names the server but gives no credentials. Tests also use it for updates, once "settings
	// store" has run.
	std::vector<std::string> reader() const { return {"--nsdb", nsdb()}; }
	// Adds the bind DN and the password file to the server name. Callers append the subcommand,
	// and any session options, after these.
	std::vector<std::string> admin() const
	{
		return {"--nsdb", nsdb(), "-D", srv.admin_dn(), "-y", password_file};
	}

	// A reference to the shared server, so whatever a test changes there outlives the fixture and
	// lasts until the next reset.
	nsdb_server &srv;
	scoped_repository repository;
	temp_dir files;
	std::string password_file;
};

TEST_F(ToolNsdb, ListsTheNcesInTextAndJson)
{
	json doc = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "nces"}));
	EXPECT_EQ(doc["nsdb"], nsdb());
	ASSERT_EQ(doc["nces"].size(), 1u) << doc;
	EXPECT_EQ(doc["nces"][0]["dn"], srv.nce_dn());
	EXPECT_EQ(doc["nces"][0]["context"], srv.suffix());
	EXPECT_EQ(doc["nces"][0]["prefix"], "ou=fedfs");

	tool_result text = run_fedfs(reader() + std::vector<std::string>{"nces"});
	ASSERT_EQ(text.status, 0) << text.err;
	auto lines = lines_of(text.out);
	ASSERT_EQ(lines.size(), 2u) << text.out;
	EXPECT_EQ(lines[0].rfind("NCE", 0), 0u);
	// rfind with position 0 can match only at the start of the string, so a result of 0 means
	// "begins with".
	EXPECT_EQ(lines[1].rfind(srv.nce_dn(), 0), 0u);
	// The header and the cell below it must start at the same offset. The space after ou=fedfs
	// keeps the search from stopping at the same text inside a DN, where a comma would follow it.
	EXPECT_EQ(lines[0].find("PREFIX"), lines[1].find("ou=fedfs "));
}

// One way of running the command. The arguments go between the connection options and the
// subcommand; the name becomes the last part of the test's name, so it must be unique and use only
// characters that googletest accepts there.
struct session_mode {
	const char *name;
	std::vector<std::string> args;
};

// WithParamInterface adds only GetParam, because ToolNsdb already derives from testing::Test. The
// TEST_F tests stay on the plain fixture and so run once, not once per mode.
class ToolRoundTrip : public ToolNsdb, public testing::WithParamInterface<session_mode> {};

TEST_P(ToolRoundTrip, CreatesResolvesListsAndDeletes)
{
	const auto mode = GetParam().args;
	const auto as_admin = admin() + mode;
	const auto as_reader = reader() + mode;

	// Create an FSN with two FSLs: the UUIDs come back.
	json created = parsed(run_fedfs(as_admin + std::vector<std::string>{
		"--json", "fsn", "create", "server1.example.net:/export/a",
		"server2.example.net:/export/b", "--annotation", "k=v"}));
	const std::string fsn = created["fsn"];
	EXPECT_EQ(fsn.size(), 36u);
	EXPECT_EQ(created["nce"], srv.nce_dn());
	ASSERT_EQ(created["fsls"].size(), 2u) << created;
	std::set<std::vector<std::string>> made;
	for (const auto &fsl : created["fsls"]) {
		EXPECT_EQ(fsl["fsluuid"].get<std::string>().size(), 36u);
		made.insert(fields(fsl));
	}

	// Resolve it: the same FSLs, in JSON and as an aligned table.
	json resolved = parsed(run_fedfs(as_reader + std::vector<std::string>{"--json", "resolve", fsn}));
	EXPECT_EQ(resolved["fsn"], fsn);
	std::set<std::vector<std::string>> found;
	for (const auto &loc : resolved["fsls"]) {
		found.insert(fields(loc));
		EXPECT_TRUE(loc["share"].is_null());
	}
	EXPECT_EQ(found, made);

	tool_result table = run_fedfs(as_reader + std::vector<std::string>{"resolve", fsn});
	ASSERT_EQ(table.status, 0) << table.err;
	auto lines = lines_of(table.out);
	ASSERT_EQ(lines.size(), 3u) << table.out;
	const size_t host_column = lines[0].find("HOST");
	const size_t path_column = lines[0].find("PATH");
	for (size_t i = 1; i < lines.size(); ++i) {
		EXPECT_EQ(lines[i].find("server"), host_column) << table.out;
		EXPECT_EQ(lines[i].find("/export/"), path_column) << table.out;
	}

	tool_result smb = run_fedfs(as_reader + std::vector<std::string>{"resolve", fsn, "--type", "smb"});
	EXPECT_EQ(smb.status, 1);
	EXPECT_NE(smb.err.find("has no smb locations"), std::string::npos) << smb.err;

	// It is listed below the NCE.
	json listed = parsed(run_fedfs(as_reader + std::vector<std::string>{"--json", "fsns"}));
	EXPECT_EQ(listed["base"], srv.nce_dn());
	EXPECT_EQ(listed["fsns"], json::array({fsn}));
	tool_result fsns = run_fedfs(as_reader + std::vector<std::string>{"fsns", "--base", srv.suffix()});
	EXPECT_EQ(fsns.out, "FSN UUID\n" + fsn + "\n");

	// A third FSL comes and goes.
	json added = parsed(run_fedfs(as_admin + std::vector<std::string>{
		"--json", "fsl", "add", fsn, "server3.example.net:/export/c"}));
	ASSERT_EQ(added["fsls"].size(), 1u);
	const std::string third = added["fsls"][0]["fsluuid"];
	json after_add = parsed(run_fedfs(as_reader + std::vector<std::string>{"--json", "resolve", fsn}));
	EXPECT_EQ(after_add["fsls"].size(), 3u);
	tool_result removed = run_fedfs(as_admin + std::vector<std::string>{"fsl", "delete", fsn, third});
	EXPECT_EQ(removed.status, 0) << removed.err;

	// The referral summary of its two locations.
	tool_result summary = run_fedfs(as_reader + std::vector<std::string>{"resolve", fsn, "--summary"});
	ASSERT_EQ(summary.status, 0) << summary.err;
	auto summary_lines = lines_of(summary.out);
	EXPECT_EQ(std::set<std::string>(summary_lines.begin(), summary_lines.end()),
		  (std::set<std::string>{"server1.example.net:/export/a",
					 "server2.example.net:/export/b"}));

	// An FSN that still has FSLs is not deleted alone; with --all it is.
	tool_result refused = run_fedfs(as_admin + std::vector<std::string>{"fsn", "delete", fsn});
	EXPECT_EQ(refused.status, 1);
	EXPECT_NE(refused.err.find("deleting the FSN " + fsn), std::string::npos) << refused.err;
	json deleted = parsed(run_fedfs(as_admin + std::vector<std::string>{"--json", "fsn", "delete", fsn, "--all"}));
	EXPECT_EQ(deleted["deleted_fsls"].size(), 2u) << deleted;

	json empty = parsed(run_fedfs(as_reader + std::vector<std::string>{"--json", "fsns"}));
	EXPECT_EQ(empty["fsns"], json::array());
	EXPECT_EQ(run_fedfs(as_reader + std::vector<std::string>{"fsns"}).out, "FSN UUID\n(none)\n");
	EXPECT_EQ(run_fedfs(as_reader + std::vector<std::string>{"resolve", fsn}).status, 1);
}

// The function at the end names the instances after the mode, as in
// Sessions/ToolRoundTrip.CreatesResolvesListsAndDeletes/KeptSession; without it they would be
// numbered.
INSTANTIATE_TEST_SUITE_P(
	Sessions, ToolRoundTrip,
	testing::Values(session_mode{"OwnSessions", {}},
			session_mode{"KeptSession", {"--timeout", "30"}}),
	[](const testing::TestParamInfo<session_mode> &info) { return info.param.name; });

// Only the first command carries -D and -y. The create and the delete use reader(), so their
// credentials have to come from the stored settings.
TEST_F(ToolNsdb, UpdatesBindWithTheStoredCredentials)
{
	tool_result stored = run_fedfs(admin() + std::vector<std::string>{
		"settings", "store", "--nce", srv.nce_dn()});
	ASSERT_EQ(stored.status, 0) << stored.err;

	json created = parsed(run_fedfs(reader() + std::vector<std::string>{
		"--json", "fsn", "create", "server1.example.net:/export/a"}));
	const std::string fsn = created["fsn"];
	tool_result deleted = run_fedfs(reader() + std::vector<std::string>{"fsn", "delete", fsn, "--all"});
	EXPECT_EQ(deleted.status, 0) << deleted.err;
	EXPECT_NE(deleted.out.find("deleted FSN"), std::string::npos) << deleted.out;
}

TEST_F(ToolNsdb, WithoutPublishedNcesTheStoredNceServes)
{
	// Both deletions are in one modify operation, which LDAP applies as a whole, so the entry has
	// to satisfy the schema only after the attribute and its object class are both gone.
	srv.load_ldif("dn: " + srv.suffix() + "\nchangetype: modify\ndelete: fedfsNceDN\n-\n"
		      "delete: objectClass\nobjectClass: fedfsNsdbContainerInfo\n");
	EXPECT_EQ(parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "nces"}))["nces"],
		  json::array());
	// This has to run before the settings are stored: it checks the case where neither the server
	// nor the settings supply an NCE to search below.
	tool_result none = run_fedfs(reader() + std::vector<std::string>{"fsns"});
	EXPECT_EQ(none.status, 1);
	EXPECT_NE(none.err.find("publishes no NCE and its settings name none: give --base DN"),
		  std::string::npos) << none.err;

	// From here on the stored NCE is the only source, and the create, resolve and fsns commands
	// below must all work with it although none of them names it.
	ASSERT_EQ(run_fedfs(admin() + std::vector<std::string>{"settings", "store", "--nce", srv.nce_dn()}).status, 0);
	json created = parsed(run_fedfs(reader() + std::vector<std::string>{
		"--json", "fsn", "create", "server1.example.net:/export/a"}));
	EXPECT_EQ(created["nce"], srv.nce_dn());
	const std::string fsn = created["fsn"];
	json resolved = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "resolve", fsn}));
	EXPECT_EQ(resolved["fsls"].size(), 1u);
	json listed = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "fsns"}));
	EXPECT_EQ(listed["base"], srv.nce_dn());
	EXPECT_EQ(listed["fsns"], json::array({fsn}));
}

// A command line that must fail. The first member only labels the failure output; the message is a
// part of the expected error text, and a std::string because many are built from values known at
// run time, such as the port.
struct failure_case {
	const char *why;
	std::vector<std::string> args;
	std::string message;
};

TEST_F(ToolNsdb, FailedOperationsExitWithOneAndNameTheReason)
{
	write_file(files.file("wrong.pw"), "not the password");
	const std::vector<std::string> wrong = {"--nsdb", nsdb(), "-D", srv.admin_dn(), "-y",
						files.file("wrong.pw")};
	const std::vector<std::string> nobody = {"--nsdb", "127.0.0.1:1"};
	const std::string fsn = "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002";
	const failure_case cases[] = {
		{"no NSDB listening", nobody + std::vector<std::string>{"nces"},
		 "cannot reach the NSDB 127.0.0.1:1 (Can't contact LDAP server, -1); is an LDAP "
		 "server listening there? Check the host and port (--nsdb HOST:PORT, or the default "
		 "NSDB: fedfs settings default), then see each step with: fedfs --nsdb 127.0.0.1:1 "
		 "nsdb check"},
		{"no NSDB listening, kept session", nobody + std::vector<std::string>{"--timeout", "5", "nces"},
		 "Can't contact LDAP server"},
		{"a wrong password", wrong + std::vector<std::string>{"fsn", "create", "s:/x"},
		 "Invalid credentials"},
		{"a wrong password, kept session", wrong + std::vector<std::string>{"--timeout", "5", "fsn", "create"},
		 "Invalid credentials"},
		{"FSLs for an FSN that does not exist", admin() + std::vector<std::string>{"fsl", "add", fsn, "s:/x"},
		 "adding FSLs to the FSN " + fsn},
		{"the same, kept session", admin() + std::vector<std::string>{"--timeout", "5", "fsl", "add", fsn, "s:/x"},
		 "No such object (32)"},
		{"an FSN that is not there", reader() + std::vector<std::string>{"resolve", fsn},
		 "no FSN " + fsn + " on " + nsdb()},
		{"a base DN that does not exist", reader() + std::vector<std::string>{"fsns", "--base", "o=nowhere"},
		 "listing the FSNs below o=nowhere"},
		{"the same, kept session", reader() + std::vector<std::string>{"--timeout", "5", "fsns", "--base", "o=nowhere"},
		 "No such object (32)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		tool_result r = run_fedfs(c.args);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		// A diagnostic ends without the newline 389 Directory Server
		// puts after some.
		EXPECT_EQ(r.err.find("\\x0a"), std::string::npos) << r.err;
	}
}

// -y reads the whole file, as ldapsearch -y does: a newline at its end is
// part of the password (and named when the bind is refused), a NUL would
// cut the password short, and a file others can read is warned about.
TEST_F(ToolNsdb, PasswordFilesAreReadWhole)
{
	// The file name is built from the text's length and the mode in decimal: 0600 gives 384 and
	// 0644 gives 420. Equal arguments therefore reuse the same file.
	const auto with_file = [&](const std::string &text, mode_t mode) {
		const std::string path = files.file("pw-" + std::to_string(text.size()) +
						    "-" + std::to_string(mode));
		write_file(path, text);
		// write_file has just set 0600, so the requested mode must be applied afterwards. Unlike a
		// mode given at creation, chmod is not narrowed by the umask.
		chmod(path.c_str(), mode);
		return std::vector<std::string>{"--nsdb", nsdb(), "-D", srv.admin_dn(), "-y", path};
	};
	const std::vector<std::string> create = {"fsn", "create", "s:/x"};

	tool_result newline = run_fedfs(with_file(srv.admin_password() + "\n", 0600) + create);
	EXPECT_EQ(newline.status, 1);
	EXPECT_NE(newline.err.find("Invalid credentials"), std::string::npos) << newline.err;
	EXPECT_NE(newline.err.find("ends in a newline, which is part of the password"),
		  std::string::npos) << newline.err;
	// nces needs no credentials, but since -D and -y are given, the refused bind makes it fail as
	// well.
	tool_result as_json = run_fedfs(with_file(srv.admin_password() + "\n", 0600) +
					std::vector<std::string>{"--json", "nces"});
	EXPECT_EQ(as_json.status, 1);
	EXPECT_EQ(as_json.out, "");
	// json::parse accepts only one complete value, so a hint printed outside the object would
	// throw here. 49 is LDAP's invalidCredentials.
	EXPECT_EQ(json::parse(as_json.err)["error"]["ldap_result"], 49) << as_json.err;

	// The NUL is built as a one-character string because a plain literal would end at it when
	// converted. Status 2, not 1, sets this apart from a bind that the server refuses.
	tool_result nul = run_fedfs(with_file(srv.admin_password() + std::string(1, '\0') + "junk", 0600) + create);
	EXPECT_EQ(nul.status, 2);
	EXPECT_NE(nul.err.find("holds a NUL byte"), std::string::npos) << nul.err;

	// The password is correct, so the loose mode costs only a warning and the FSN is created.
	tool_result loose = run_fedfs(with_file(srv.admin_password(), 0644) + create);
	EXPECT_EQ(loose.status, 0) << loose.err;
	EXPECT_NE(loose.err.find("warning: the password file"), std::string::npos) << loose.err;
	EXPECT_NE(loose.err.find("(mode 0644)"), std::string::npos) << loose.err;
	// Joining the two streams checks both at once: neither may show the password.
	EXPECT_EQ((loose.out + loose.err).find(srv.admin_password()), std::string::npos);
}

// Deleting what is not there is a failure that says so (--force: none);
// resolve tells an FSN that is not there from one without such locations.
TEST_F(ToolNsdb, WhatIsNotThereIsSaid)
{
	json a = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "create", "fs1:/a"}));
	json b = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "create", "fs2:/b"}));
	// Creating an FSN without any location is allowed. It serves the "has no locations" case
	// below.
	json empty = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "create"}));
	const std::string fsn_a = a["fsn"], fsn_b = b["fsn"], fsl_b = b["fsls"][0]["fsluuid"];
	const std::string unknown = "6ec2d3f4-1c1b-11ef-9a7e-0242ac120002";

	// In the first case both UUIDs exist but do not belong together, so finding the FSL somewhere
	// on the server is not enough. The messages must tell a missing FSL, a missing FSN and a
	// missing location type apart.
	const failure_case cases[] = {
		{"an FSL of another FSN", admin() + std::vector<std::string>{"fsl", "delete", fsn_a, fsl_b},
		 "the FSN has no such FSL"},
		{"an FSL of an FSN that is not there", admin() + std::vector<std::string>{"fsl", "delete", unknown, fsl_b},
		 "there is no FSN " + unknown},
		{"an FSN that is not there", admin() + std::vector<std::string>{"fsn", "delete", unknown},
		 "there is no FSN " + unknown + " below " + srv.nce_dn()},
		{"the same, with --all", admin() + std::vector<std::string>{"fsn", "delete", unknown, "--all"},
		 "there is no FSN " + unknown},
		{"resolving an FSN that is not there", reader() + std::vector<std::string>{"resolve", unknown},
		 "no FSN " + unknown + " on " + nsdb()},
		{"resolving an FSN without FSLs", reader() + std::vector<std::string>{"resolve", empty["fsn"]},
		 "has no locations"},
		{"resolving for a type it has none of", reader() + std::vector<std::string>{"resolve", fsn_a, "--type", "smb"},
		 "has no smb locations"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		tool_result r = run_fedfs(c.args);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
	// The FSL of the other FSN is still there.
	json still = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "resolve", fsn_b}));
	EXPECT_EQ(still["fsls"][0]["fsluuid"], fsl_b);

	// --force: the quiet form.
	tool_result forced = run_fedfs(admin() + std::vector<std::string>{"fsl", "delete", fsn_a, fsl_b, "--force"});
	EXPECT_EQ(forced.status, 0) << forced.err;
	// With --force the text form prints nothing on either stream, although nothing was deleted.
	EXPECT_EQ(forced.out + forced.err, "");
	json gone = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "delete", unknown, "-f"}));
	// JSON output is not silent under -f: it still reports whether anything was deleted, false
	// here and true for the real FSN below.
	EXPECT_EQ(gone["deleted"], false);
	json deleted = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "delete", fsn_a, "--all"}));
	EXPECT_EQ(deleted["deleted"], true);
}

// A failed operation names the LDAP result and what the server said, in
// text and as members of the JSON error object.
TEST_F(ToolNsdb, FailuresNameTheLdapResultAndTheServersText)
{
	const auto args = admin() + std::vector<std::string>{"fsn", "create", "--nce", "not a DN"};
	tool_result text = run_fedfs(args);
	EXPECT_EQ(text.status, 1);
	// The expected text stops at the opening quote, because the words that follow are the server's
	// own.
	EXPECT_NE(text.err.find("Invalid DN syntax (34), the server said \""), std::string::npos) << text.err;

	// The option comes after the subcommand here, and before it in the other tests; both places
	// are accepted.
	tool_result as_json = run_fedfs(args + std::vector<std::string>{"--json"});
	EXPECT_EQ(as_json.status, 1);
	EXPECT_EQ(as_json.out, "");
	json error = json::parse(as_json.err)["error"];
	EXPECT_EQ(error["status"], 1);
	EXPECT_EQ(error["ldap_result"], 34);
	EXPECT_EQ(error["ldap_error"], "Invalid DN syntax");
	// Only the type is checked, for the same reason: the wording belongs to the server. 34 and its
	// name are fixed by LDAP.
	EXPECT_TRUE(error["diagnostic"].is_string()) << error;
	EXPECT_NE(error["message"].get<std::string>().find("creating the FSN"), std::string::npos);

	// Usage errors are JSON objects too.
	json usage = json::parse(run_fedfs({"--json", "resolve", "not-a-uuid"}).err)["error"];
	// Status 2 marks a usage error, against 1 for an operation that failed.
	EXPECT_EQ(usage["status"], 2);
}

// Text from the NSDB cannot drive the terminal: control characters are
// shown escaped in text, and JSON carries them as JSON escapes.
TEST_F(ToolNsdb, TextFromTheNsdbIsEscaped)
{
	const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
	json created = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "create", "fs1:/a", "--fsl-annotation", "k=" + hostile}));
	const std::string fsn = created["fsn"];
	tool_result text = run_fedfs(reader() + std::vector<std::string>{"resolve", fsn});
	ASSERT_EQ(text.status, 0) << text.err;
	EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
	EXPECT_NE(text.out.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << text.out;
	tool_result listed = run_fedfs(reader() + std::vector<std::string>{"fsns", "--long"});
	EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
	json doc = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "resolve", fsn}));
	EXPECT_EQ(doc["fsls"][0]["annotations"], json::array({"\"k\" = \"" + hostile + "\""}));
}

// fsns --long lists each FSN with its locations.
TEST_F(ToolNsdb, FsnsLongListsEachFsnWithItsLocations)
{
	json two = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "create", "fs1:/a", "fs2:/b"}));
	json none = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "create"}));
	json doc = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "fsns", "--long"}));
	ASSERT_EQ(doc["fsns"].size(), 2u) << doc;
	for (const auto &entry : doc["fsns"]) {
		// The order of the listing is not assumed, so each entry is recognised by its UUID. The
		// FSN with two locations must show two FSLs, the other none, and an entry that matches
		// neither fails.
		const bool is_two = entry["fsn"] == two["fsn"];
		EXPECT_TRUE(is_two || entry["fsn"] == none["fsn"]) << entry;
		EXPECT_EQ(entry["fsls"].size(), is_two ? 2u : 0u) << entry;
	}
	tool_result text = run_fedfs(reader() + std::vector<std::string>{"fsns", "-l"});
	ASSERT_EQ(text.status, 0) << text.err;
	auto lines = lines_of(text.out);
	ASSERT_EQ(lines.size(), 4u) << text.out; // headers, two FSLs, the FSN without
	EXPECT_EQ(lines[0].rfind("FSN UUID", 0), 0u);
	EXPECT_NE(lines[0].find("HOST"), std::string::npos);
}

// With the loopback flag on, the output names localhost, which answered,
// and the NSDB asked for.
TEST_F(ToolNsdb, TheLoopbackRedirectIsShown)
{
	// The flag is kept in the settings, so the later commands see it without an option of their
	// own.
	ASSERT_EQ(run_fedfs({"settings", "loopback", "on"}).status, 0);
	// The real server's port with another host: the redirect replaces only the host, so the port
	// has to be right for localhost to answer.
	const std::string asked = "10.9.9.9:" + std::to_string(srv.port());
	json doc = parsed(run_fedfs({"--nsdb", asked, "--json", "nces"}));
	EXPECT_EQ(doc["nsdb"], "localhost:" + std::to_string(srv.port()));
	EXPECT_EQ(doc["loopback_for"], asked);
	// The base does not exist, so the command fails after reaching localhost, and the error must
	// name both the server that answered and the one asked for.
	tool_result failed = run_fedfs({"--nsdb", asked, "fsns", "--base", "o=nowhere"});
	EXPECT_NE(failed.err.find("on localhost:" + std::to_string(srv.port()) +
				  " (the loopback flag is on; " + asked + " was asked for)"),
		  std::string::npos) << failed.err;
}

} // namespace

namespace {

// The values of attribute in ldapsearch -LLL output, base64 ones decoded
// by the server's own tools ("attr:: ..." lines are not expected here).
std::vector<std::string> ldif_values(const std::string &ldif, const std::string &attribute)
{
	std::vector<std::string> values;
	for (const std::string &line : lines_of(ldif))
		if (line.rfind(attribute + ": ", 0) == 0)
			values.push_back(line.substr(attribute.size() + 2));
	return values;
}

// Annotations are taken KEY=VALUE (or quoted), stored one value each in
// the form RFC 7532 gives them, whatever they hold, and shown value by
// value: a comma inside one no longer splits it.
TEST_F(ToolNsdb, AnnotationsAreStoredAndShownValueByValue)
{
	json created = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "create", "fs1:/a", "--annotation", "k=x,y", "--annotation",
		"owner=ops", "--annotation", "\"a=b\" = \"c\\\"d\\\\\"", "--fsl-annotation",
		"site=east"}));
	const std::string fsn = created["fsn"];
	const json fsn_values = json::array({"\"k\" = \"x,y\"", "\"owner\" = \"ops\"",
					     "\"a=b\" = \"c\\\"d\\\\\""});
	EXPECT_EQ(created["annotations"], fsn_values);
	EXPECT_EQ(created["fsls"][0]["annotations"], json::array({"\"site\" = \"east\""}));
	const std::string stored = srv.search_ldif("fedfsFsnUuid=" + fsn + "," + srv.nce_dn(),
						   "(objectClass=*)", "base", {"fedfsAnnotation"});
	std::vector<std::string> values = ldif_values(stored, "fedfsAnnotation");
	EXPECT_EQ(std::set<std::string>(values.begin(), values.end()),
		  std::set<std::string>(fsn_values.begin(), fsn_values.end()))
		<< stored;

	// FSL annotations with a comma, added to the FSN's FSLs, come back as
	// the values they are.
	json added = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsl", "add", fsn, "fs2:/b", "--annotation", "note=one, two",
		"--annotation", "rank=1"}));
	const json note = json::array({"\"note\" = \"one, two\"", "\"rank\" = \"1\""});
	EXPECT_EQ(added["fsls"][0]["annotations"], note);
	json resolved = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "resolve", fsn}));
	ASSERT_EQ(resolved["fsls"].size(), 2u) << resolved;
	for (const json &fsl : resolved["fsls"]) {
		json values_of = fsl["annotations"];
		std::sort(values_of.begin(), values_of.end());
		EXPECT_TRUE(values_of == json::array({"\"site\" = \"east\""}) || values_of == note)
			<< fsl;
	}
	tool_result table = run_fedfs(reader() + std::vector<std::string>{"resolve", fsn});
	EXPECT_NE(table.out.find("\"note\" = \"one, two\", \"rank\" = \"1\""), std::string::npos)
		<< table.out;
}

// SERVER[:PORT]:PATH: the port is checked and kept (NFS's own 2049 is the
// default), a path may hold ":", an IPv6 address goes in brackets.
TEST_F(ToolNsdb, LocationsTakeAPortAndColonsInThePath)
{
	json created = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "create", "fs1:2050:/export/a:b", "[::1]:/v6", "[::1]:2050:/v6/p",
		"fs2:2049:/std"}));
	json resolved = parsed(
		run_fedfs(reader() + std::vector<std::string>{"--json", "resolve", created["fsn"]}));
	std::set<std::pair<std::string, std::string>> got;
	for (const json &fsl : resolved["fsls"])
		got.insert({fsl["host"].get<std::string>(), fsl["path"].get<std::string>()});
	const std::set<std::pair<std::string, std::string>> want{
		{"fs1:2050", "/export/a:b"}, {"::1", "/v6"}, {"[::1]:2050", "/v6/p"}, {"fs2", "/std"}};
	EXPECT_EQ(got, want) << resolved;
}

// The NCE the command works below when none is given: the one stored for
// the NSDB, else the first it publishes; it says which.
TEST_F(ToolNsdb, TheStoredNceIsTheDefaultAndTheOutputSaysWhichWasUsed)
{
	json published = parsed(run_fedfs(admin() + std::vector<std::string>{"--json", "fsn", "create"}));
	EXPECT_EQ(published["nce"], srv.nce_dn());
	EXPECT_EQ(published["nce_from"], "nsdb");

	const std::string other = "ou=stored," + srv.suffix();
	srv.load_ldif("dn: " + other + "\nobjectClass: organizationalUnit\nou: stored\n");
	ASSERT_EQ(run_fedfs(admin() + std::vector<std::string>{"settings", "store", "--nce", other})
			  .status,
		  0);
	json stored = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "fsn", "create"}));
	EXPECT_EQ(stored["nce"], other);
	EXPECT_EQ(stored["nce_from"], "settings");
	tool_result text = run_fedfs(reader() + std::vector<std::string>{"fsn", "create"});
	EXPECT_NE(text.out.find("NCE  " + other + " (the NCE stored for the NSDB " + nsdb() + ")"),
		  std::string::npos)
		<< text.out;
	tool_result listed = run_fedfs(reader() + std::vector<std::string>{"fsns"});
	EXPECT_NE(listed.err.find("listing below " + other + ", the NCE stored for the NSDB"),
		  std::string::npos)
		<< listed.err;
	json given = parsed(run_fedfs(reader() + std::vector<std::string>{
		"--json", "fsns", "--base", srv.nce_dn()}));
	EXPECT_EQ(given["base_from"], "option");
}

// -H and the other OpenLDAP habits: a URI names the NSDB, -x is the simple
// bind the command makes anyway, -ZZ refuses to go on without TLS.
TEST_F(ToolNsdb, TakesTheOpenLdapToolsOptions)
{
	json doc = parsed(run_fedfs({"-H", "ldap://" + nsdb() + "/", "-x", "--json", "nces"}));
	EXPECT_EQ(doc["nsdb"], nsdb());
	tool_result strict = run_fedfs({"-H", "ldap://" + nsdb(), "-ZZ", "nces"});
	EXPECT_EQ(strict.status, 2);
	EXPECT_NE(strict.err.find("-ZZ asks for TLS, but the stored settings of the NSDB " + nsdb() +
				  " say plain LDAP: store them with: fedfs --nsdb " + nsdb() +
				  " settings store --security tls --cafile FILE"),
		  std::string::npos)
		<< strict.err;
	tool_result lenient = run_fedfs({"-H", "ldap://" + nsdb(), "-Z", "nces"});
	EXPECT_EQ(lenient.status, 0) << lenient.err;
	EXPECT_NE(lenient.err.find("-Z: the stored settings of the NSDB"), std::string::npos);
}

// -v shows what the library logs as it logs it, and what the command did;
// a failure is told once by the command.
TEST_F(ToolNsdb, VerboseShowsTheLibrarysLinesAndTheSession)
{
	tool_result ok = run_fedfs(reader() + std::vector<std::string>{"-v", "nces"});
	ASSERT_EQ(ok.status, 0) << ok.err;
	EXPECT_NE(ok.err.find("fedfs: connected to the NSDB " + nsdb() +
			      " with plain LDAP, bound anonymously"),
		  std::string::npos)
		<< ok.err;
	write_file(files.file("wrong.pw"), "not the password");
	tool_result refused = run_fedfs({"--nsdb", nsdb(), "-v", "-D", srv.admin_dn(), "-y",
					 files.file("wrong.pw"), "nces"});
	EXPECT_EQ(refused.status, 1);
	const std::string line = "fedfs: nsdb_connect: ldap_simple_bind_s() failed: Invalid credentials\n";
	EXPECT_NE(refused.err.find(line), std::string::npos) << refused.err;
	EXPECT_EQ(refused.err.find(line, refused.err.find(line) + 1), std::string::npos)
		<< refused.err;
	EXPECT_NE(refused.err.find("refused the bind DN and password (Invalid credentials, 49); "
				   "check -D " + srv.admin_dn() + " and its password"),
		  std::string::npos)
		<< refused.err;
}

// settings store warns when the password it stores would go out in the
// clear, and with --check keeps nothing that does not bind.
TEST_F(ToolNsdb, StoringAPasswordIsCheckedAndItsRiskSaid)
{
	const std::string in_the_clear = "sends this bind password in the clear";
	tool_result plain = run_fedfs(admin() + std::vector<std::string>{"settings", "store"});
	ASSERT_EQ(plain.status, 0) << plain.err;
	EXPECT_NE(plain.err.find(in_the_clear), std::string::npos) << plain.err;
	EXPECT_EQ(plain.err.find(in_the_clear, plain.err.find(in_the_clear) + 1), std::string::npos);
	tool_result nce_only = run_fedfs(reader() + std::vector<std::string>{
		"settings", "store", "--nce", srv.nce_dn()});
	EXPECT_EQ(nce_only.err.find(in_the_clear), std::string::npos) << nce_only.err;

	write_file(files.file("wrong.pw"), "not the password");
	tool_result wrong = run_fedfs({"--nsdb", nsdb(), "-D", "cn=other," + srv.suffix(), "-y",
				       files.file("wrong.pw"), "settings", "store", "--check"});
	EXPECT_EQ(wrong.status, 1);
	EXPECT_NE(wrong.err.find("--check: binding with the new settings failed, so they were not "
				 "stored (the old ones stay)"),
		  std::string::npos)
		<< wrong.err;
	json kept = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "settings", "show"}));
	EXPECT_EQ(kept["binddn"], srv.admin_dn());
	tool_result checked = run_fedfs(admin() + std::vector<std::string>{"settings", "store", "--check"});
	EXPECT_EQ(checked.status, 0) << checked.err;
}

} // namespace

// A hung own host does not use up the --timeout: the replica answers
// within it, and the JSON names the NSDB asked for and the server that
// answered.  A connection that fails names each server tried.
TEST_F(ToolNsdb, FailoverHappensWithinTheTimeoutAndNamesTheServers)
{
	silent_listener hole;
	const std::string own = "127.0.0.1:" + std::to_string(hole.port());
	ASSERT_TRUE(store_replicas("127.0.0.1", hole.port(), {nsdb()}));
	// Room for a loaded machine: a failover that waited the hung host out
	// would use up any --timeout, as the hung host never answers.
	tool_result r = run_fedfs({"--timeout", "5", "--json", "--nsdb", own, "nces"});
	ASSERT_EQ(r.status, 0) << r.err;
	json doc = parsed(r);
	EXPECT_EQ(doc["nsdb"], own);
	EXPECT_EQ(doc["server"], nsdb());

	// Without a failover the server is the NSDB.
	r = run_fedfs({"--json", "--nsdb", nsdb(), "nces"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(parsed(r)["server"], nsdb());

	// The own host refuses, the replica is a black hole.
	const int refusing = refusing_port();
	const std::string refused = "127.0.0.1:" + std::to_string(refusing);
	ASSERT_TRUE(store_replicas("127.0.0.1", refusing, {own}));
	setenv("LDAPNETWORK_TIMEOUT", "1", 1);
	setenv("LDAPTIMEOUT", "1", 1);
	r = run_fedfs({"--nsdb", refused, "nces"});
	unsetenv("LDAPNETWORK_TIMEOUT");
	unsetenv("LDAPTIMEOUT");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("servers tried: " + refused +
			     " could not be reached (Can't contact LDAP server); " + own +
			     " did not answer within 1 s"),
		  std::string::npos)
		<< r.err;

	// Every server hung: the --timeout ends the command, and its message
	// names each server and what became of it.
	silent_listener second_hole;
	const std::string second = "127.0.0.1:" + std::to_string(second_hole.port());
	ASSERT_TRUE(store_replicas("127.0.0.1", hole.port(), {second}));
	r = run_fedfs({"--timeout", "1", "--nsdb", own, "nces"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("fedfs: no answer from the NSDB " + own +
			     " within the --timeout of 1.000 seconds; servers tried: " + own +
			     " did not answer within "),
		  std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find(" s; " + second + " did not answer within "), std::string::npos)
		<< r.err;
}


namespace {

// An FSN whose FSLs hold the given fedfsNfsURI values, written by hand.
void load_fsn_with_uris(nsdb_server &srv, const std::string &fsn,
			const std::vector<std::pair<std::string, std::string>> &fsl_uris)
{
	const std::string &nce = srv.nce_dn();
	std::string ldif = "dn: fedfsFsnUuid=" + fsn + "," + nce +
			   "\nobjectClass: fedfsFsn\nfedfsFsnUuid: " + fsn + "\nfedfsFsnTTL: 300\n\n";
	for (const auto &[fsl, uri] : fsl_uris)
		ldif += "dn: fedfsFslUuid=" + fsl + ",fedfsFsnUuid=" + fsn + "," + nce +
			"\nobjectClass: nsdbTestFsl\nobjectClass: extensibleObject\nfedfsFslUuid: " +
			fsl + "\nfedfsFsnUuid: " + fsn + "\nfedfsNfsURI: " + uri + "\n\n";
	srv.load_ldif(ldif);
}

} // namespace

// One unreadable FSL costs the others nothing: the table, the JSON and the
// summary show every readable location, and each unreadable URI is named
// on standard error with what is wrong with it.  None readable: status 1.
TEST_F(ToolNsdb, UnreadableLocationsAreNamedAndTheOthersShown)
{
	const std::string fsn = "7d000000-0000-4000-8000-000000000000";
	const std::string good = "7d000000-0000-4000-8000-000000000001";
	const std::vector<std::pair<std::string, std::string>> bad{
		{"7d000000-0000-4000-8000-000000000002", "nfs:///export/x"},
		{"7d000000-0000-4000-8000-000000000003", "nfs://server3/export/%2e%2e/etc"},
		{"7d000000-0000-4000-8000-000000000004", "ftp://server4/export"},
	};
	const std::vector<std::string> problems{"names no file server",
						"has a \".\" or \"..\" in its path",
						"is no nfs:// URI"};
	auto fsls = bad;
	fsls.insert(fsls.begin(), {good, "nfs://server1//export/a"});
	load_fsn_with_uris(srv, fsn, fsls);
	auto expect_warnings = [&](const tool_result &r) {
		for (std::size_t i = 0; i < bad.size(); ++i)
			EXPECT_NE(r.err.find("FSL " + bad[i].first + ": its fedfsNfsURI \"" +
					     bad[i].second + "\" " + problems[i]),
				  std::string::npos)
				<< r.err;
	};

	for (const char *type : {"all", "nfs"}) {
		SCOPED_TRACE(type);
		tool_result table =
			run_fedfs(reader() + std::vector<std::string>{"resolve", fsn, "--type", type});
		EXPECT_EQ(table.status, 0) << table.err;
		EXPECT_EQ(lines_of(table.out).size(), 2u) << table.out;
		EXPECT_NE(table.out.find("server1"), std::string::npos) << table.out;
		expect_warnings(table);
	}
	tool_result summary = run_fedfs(reader() + std::vector<std::string>{"resolve", fsn, "--summary"});
	EXPECT_EQ(summary.status, 0) << summary.err;
	EXPECT_EQ(summary.out, "server1:/export/a\n");
	expect_warnings(summary);

	json doc = parsed(run_fedfs(reader() + std::vector<std::string>{"--json", "resolve", fsn}));
	ASSERT_EQ(doc["fsls"].size(), 1u);
	EXPECT_EQ(doc["fsls"][0]["fsluuid"], good);
	ASSERT_EQ(doc["unreadable"].size(), bad.size());
	std::set<std::string> named;
	for (const auto &u : doc["unreadable"])
		named.insert(u["uri"].get<std::string>() + " " + u["problem"].get<std::string>());
	for (std::size_t i = 0; i < bad.size(); ++i)
		EXPECT_TRUE(named.count(bad[i].second + " " + problems[i])) << doc["unreadable"];

	// Nothing readable: a failure that says so, after the warnings.
	const std::string lost = "7e000000-0000-4000-8000-000000000000";
	load_fsn_with_uris(srv, lost, {{"7e000000-0000-4000-8000-000000000001", "nfs:///export/x"}});
	for (const auto &extra : {std::vector<std::string>{}, std::vector<std::string>{"--summary"}}) {
		tool_result none = run_fedfs(reader() + std::vector<std::string>{"resolve", lost} + extra);
		EXPECT_EQ(none.status, 1);
		EXPECT_NE(none.err.find("names no file server"), std::string::npos) << none.err;
		EXPECT_NE(none.err.find("no location of the FSN " + lost), std::string::npos) << none.err;
		EXPECT_EQ(none.err.find("out of memory"), std::string::npos) << none.err;
	}
}

// Columns stay aligned when a cell holds characters of more than one byte
// or of two columns.
TEST_F(ToolNsdb, ColumnsAlignOnWhatTheTerminalShows)
{
	json created = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "create", "fs1:/données", "fs2:/data", "fs3:/文件"}));
	tool_result table = run_fedfs(reader() + std::vector<std::string>{"resolve", created["fsn"]});
	ASSERT_EQ(table.status, 0) << table.err;
	// The column of the share ("-") after each path, in characters shown.
	auto shown_columns = [](const std::string &text) {
		size_t columns = 0;
		for (size_t i = 0; i < text.size();) {
			const auto lead = static_cast<unsigned char>(text[i]);
			const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
			columns += length == 3 && lead >= 0xe4 ? 2 : 1; // the CJK ideographs here
			i += length;
		}
		return columns;
	};
	std::set<size_t> share_columns;
	for (const std::string &line : lines_of(table.out)) {
		const size_t path = line.find('/');
		if (path == std::string::npos)
			continue;
		share_columns.insert(shown_columns(line.substr(0, line.find(" -", path) + 1)));
	}
	EXPECT_EQ(share_columns.size(), 1u) << table.out;
}

// A referral summary names the locations as the NSDB holds them: an IPv6
// server in brackets, a path with its trailing "/".
TEST_F(ToolNsdb, TheSummaryKeepsBracketsAndTheTrailingSlash)
{
	json created = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "create", "fs1:/export/", "[::1]:/v6"}));
	tool_result summary = run_fedfs(reader() + std::vector<std::string>{
		"resolve", created["fsn"], "--summary"});
	ASSERT_EQ(summary.status, 0) << summary.err;
	std::vector<std::string> lines = lines_of(summary.out);
	EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
		  (std::set<std::string>{"fs1:/export/", "[::1]:/v6"}))
		<< summary.out;
}

// UUIDs given in upper case are the NSDB's in lower case: the output names
// them as the NSDB does.
TEST_F(ToolNsdb, UuidsAreShownAsTheNsdbWritesThem)
{
	json created = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "create", "fs1:/a"}));
	std::string upper = created["fsn"];
	for (char &c : upper)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	json deleted = parsed(run_fedfs(admin() + std::vector<std::string>{
		"--json", "fsn", "delete", upper, "--all"}));
	EXPECT_EQ(deleted["fsn"], created["fsn"]);
	EXPECT_EQ(deleted["deleted_fsls"], json::array({created["fsls"][0]["fsluuid"]}));
}
