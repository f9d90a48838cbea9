// SPDX-License-Identifier: MIT
// The fedfs command's client settings, end to end on a real repository
// file: storing, showing, listing and deleting an NSDB's settings, the
// default NSDB and the loopback flag, in text and JSON.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/run_command.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;

namespace {

class ToolSettings : public testing::Test {
protected:
	ToolSettings()
	{
		password_file = files.file("pw");
		std::ofstream(password_file) << password;
		chmod(password_file.c_str(), 0600);
		ca_file = files.file("ca.pem");
		std::ofstream(ca_file) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
	}

	scoped_repository repository;
	temp_dir files;
	const std::string password = "s3cret-for-settings";
	std::string password_file;
	std::string ca_file;
	const std::vector<std::string> nsdb = {"--nsdb", "nsdb.example.net:3890"};
};

TEST_F(ToolSettings, ReplicasAndKerberosSettingsAreStoredShownAndCleared)
{
	const std::string keytab = files.file("client.keytab");
	std::ofstream(keytab) << "not read by the command";
	const auto store = [&](std::vector<std::string> args) {
		std::vector<std::string> argv = nsdb;
		argv.insert(argv.end(), {"--json", "settings", "store"});
		argv.insert(argv.end(), args.begin(), args.end());
		return run_fedfs(argv);
	};
	chmod(keytab.c_str(), 0644);
	tool_result first = store({"--replica", "b.example", "--replica", "[::1]:3900",
				   "--sasl-mech", "gssapi", "--keytab", files.path() + "/./client.keytab",
				   "--principal", "host/nfs.example@EXAMPLE"});
	ASSERT_EQ(first.status, 0) << first.err;
	// A keytab is a secret: others who may read it are said.
	EXPECT_NE(first.err.find("fedfs: warning: the keytab " + files.path() +
				 "/./client.keytab can be read or written by others (mode 0644), "
				 "and it holds the principal's keys: chmod 600 it"),
		  std::string::npos)
		<< first.err;
	json shown = parsed(first);
	EXPECT_EQ(shown["replicas"], json::parse(R"(["b.example", "[::1]:3900"])"));
	EXPECT_EQ(shown["sasl_mech"], "GSSAPI");
	EXPECT_EQ(shown["keytab"], keytab); // the absolute path, "/./" gone
	EXPECT_EQ(shown["principal"], "host/nfs.example@EXAMPLE");

	tool_result text = run_fedfs(nsdb + std::vector<std::string>{"settings", "show"});
	EXPECT_NE(text.out.find("replicas   b.example, [::1]:3900\n"), std::string::npos)
		<< text.out;
	EXPECT_NE(text.out.find("SASL       GSSAPI\n"), std::string::npos) << text.out;
	EXPECT_NE(text.out.find("principal  host/nfs.example@EXAMPLE\n"), std::string::npos)
		<< text.out;
	tool_result table = run_fedfs({"settings", "list"});
	EXPECT_NE(table.out.find("nsdb.example.net  3890  GSSAPI  b.example, [::1]:3900\n"),
		  std::string::npos)
		<< table.out;

	// Other fields change, the further settings stay; each clears alone.
	json kept = parsed(store({"--nce", "ou=other,o=fedfs"}));
	EXPECT_EQ(kept["replicas"].size(), 2u);
	EXPECT_EQ(kept["principal"], "host/nfs.example@EXAMPLE");
	json replaced = parsed(store({"--replica", "c.example:1389"}));
	EXPECT_EQ(replaced["replicas"], json::parse(R"(["c.example:1389"])"));
	EXPECT_EQ(replaced["sasl_mech"], "GSSAPI");
	json no_replicas = parsed(store({"--clear-replicas", "--clear-principal"}));
	EXPECT_EQ(no_replicas["replicas"], json::array());
	EXPECT_TRUE(no_replicas["principal"].is_null());
	EXPECT_EQ(no_replicas["keytab"], keytab);
	json no_mech = parsed(store({"--clear-sasl-mech"}));
	EXPECT_TRUE(no_mech["sasl_mech"].is_null());
	EXPECT_TRUE(no_mech["keytab"].is_null()); // goes with the mechanism

	const struct {
		std::vector<std::string> args;
		const char *said;
	} refused[] = {
		{{"--replica", "a b"}, "is not a server name"},
		{{"--replica", "::1"}, "write an IPv6 address in brackets"},
		{{"--replica", "h:70000"}, "--replica h:70000"},
		{{"--replica", "h", "--clear-replicas"}, "--replica and --clear-replicas: choose one"},
		{{"--keytab", keytab}, "--keytab and --principal are used with --sasl-mech GSSAPI"},
		{{"--sasl-mech", "GSSAPI", "--keytab", files.file("missing")}, "No such file"},
		{{"--sasl-mech", "GSSAPI", "--keytab", files.path()}, "not a regular file"},
		{{"--sasl-mech", "DIGEST-MD5"}, "--sasl-mech"},
	};
	for (const auto &r : refused) {
		tool_result got = store(r.args);
		EXPECT_EQ(got.status, 2) << r.said << ": " << got.out << got.err;
		EXPECT_NE(got.err.find(r.said), std::string::npos) << got.err;
	}
	// Nothing of a refused store was written.
	json after = parsed(run_fedfs(nsdb + std::vector<std::string>{"--json", "settings", "show"}));
	EXPECT_EQ(after["nce"], "ou=other,o=fedfs");
	EXPECT_TRUE(after["sasl_mech"].is_null());
}

TEST_F(ToolSettings, StoresShowsListsAndDeletesAnNsdbsSettings)
{
	tool_result stored = run_fedfs(nsdb + std::vector<std::string>{
		"-D", "cn=admin,o=fedfs", "-y", password_file, "settings", "store",
		"--nce", "ou=fedfs,o=fedfs", "--security", "tls", "--cafile", ca_file});
	ASSERT_EQ(stored.status, 0) << stored.err;
	EXPECT_NE(stored.out.find("password  set\n"), std::string::npos) << stored.out;
	EXPECT_NE(stored.out.find("bind DN   cn=admin,o=fedfs\n"), std::string::npos) << stored.out;

	json shown = parsed(run_fedfs(nsdb + std::vector<std::string>{"--json", "settings", "show"}));
	EXPECT_EQ(shown, json::parse(R"({"nsdb": "nsdb.example.net:3890", "host": "nsdb.example.net",
		"port": 3890, "binddn": "cn=admin,o=fedfs", "password_set": true,
		"nce": "ou=fedfs,o=fedfs", "security": "tls", "cafile": ")" + ca_file + R"(",
		"tls_mode": "port", "replicas": [], "sasl_mech": null, "keytab": null,
		"principal": null})"));

	// A second NSDB without a password or a CA file.
	ASSERT_EQ(run_fedfs({"--nsdb", "[::1]:389", "-D", "cn=reader", "settings", "store"}).status, 0);
	json other = parsed(run_fedfs({"--nsdb", "[::1]", "--json", "settings", "show"}));
	EXPECT_EQ(other["password_set"], false);
	EXPECT_EQ(other["security"], "none");
	EXPECT_TRUE(other["cafile"].is_null());
	EXPECT_TRUE(other["nce"].is_null()); // as text shows "-"

	json listed = parsed(run_fedfs({"--json", "settings", "list"}));
	EXPECT_EQ(listed["nsdbs"].size(), 2u);
	EXPECT_NE(std::find(listed["nsdbs"].begin(), listed["nsdbs"].end(),
			    json{{"host", "nsdb.example.net"}, {"port", 3890},
				 {"replicas", json::array()}, {"sasl_mech", nullptr}}),
		  listed["nsdbs"].end()) << listed;
	tool_result table = run_fedfs({"settings", "list"});
	EXPECT_NE(table.out.find("HOST              PORT  SASL  REPLICAS\n"), std::string::npos)
		<< table.out;
	EXPECT_NE(table.out.find("nsdb.example.net  3890  -     -\n"), std::string::npos)
		<< table.out;

	tool_result deleted = run_fedfs(nsdb + std::vector<std::string>{"settings", "delete"});
	EXPECT_EQ(deleted.status, 0) << deleted.err;
	tool_result gone = run_fedfs(nsdb + std::vector<std::string>{"settings", "show"});
	EXPECT_EQ(gone.status, 1);
	// Said in the command's words, with what to do; never the
	// repository's group and property names.
	EXPECT_EQ(gone.err, "fedfs: no settings are stored for the NSDB nsdb.example.net:3890: "
			    "store them with fedfs --nsdb nsdb.example.net:3890 [-D BINDDN -W] "
			    "settings store [--nce DN] [--security tls --cafile FILE] (fedfs "
			    "settings list shows the NSDBs that have some)\n");
	tool_result again = run_fedfs(nsdb + std::vector<std::string>{"settings", "delete"});
	EXPECT_EQ(again.status, 1);
	EXPECT_EQ(again.err, "fedfs: no settings are stored for the NSDB nsdb.example.net:3890, so "
			     "there is nothing to delete (fedfs settings list shows the NSDBs that "
			     "have some)\n");
}

// A store changes the fields it is given and keeps the others; --clear-*
// removes one.  The CA file must hold a certificate, not a key.
TEST_F(ToolSettings, StoreChangesOnlyTheFieldsGiven)
{
	ASSERT_EQ(run_fedfs(nsdb + std::vector<std::string>{"-D", "cn=admin,o=fedfs", "-y", password_file,
			    "settings", "store", "--nce", "ou=fedfs,o=fedfs"}).status, 0);
	json tls = parsed(run_fedfs(nsdb + std::vector<std::string>{
		"--json", "settings", "store", "--security", "tls", "--cafile", ca_file}));
	EXPECT_EQ(tls["binddn"], "cn=admin,o=fedfs");
	EXPECT_EQ(tls["password_set"], true);
	EXPECT_EQ(tls["nce"], "ou=fedfs,o=fedfs");
	EXPECT_EQ(tls["security"], "tls");
	EXPECT_EQ(tls["cafile"], ca_file);

	json cleared = parsed(run_fedfs(nsdb + std::vector<std::string>{
		"--json", "settings", "store", "--clear-nce", "--clear-password"}));
	EXPECT_TRUE(cleared["nce"].is_null());
	EXPECT_EQ(cleared["password_set"], false);
	EXPECT_EQ(cleared["binddn"], "cn=admin,o=fedfs");
	EXPECT_EQ(cleared["security"], "tls");
	EXPECT_EQ(cleared["cafile"], ca_file);

	const std::string key = files.file("server.key");
	std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";
	const std::string text = files.file("notes.txt");
	std::ofstream(text) << "no certificate here\n";
	for (const auto &[file, why] : {std::pair{key, "holds a private key"},
					std::pair{text, "holds no PEM certificate"}}) {
		tool_result r = run_fedfs(nsdb + std::vector<std::string>{"settings", "store", "--cafile", file});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
	}
	EXPECT_EQ(parsed(run_fedfs(nsdb + std::vector<std::string>{"--json", "settings", "show"}))["cafile"], ca_file);
}

TEST_F(ToolSettings, ThePasswordIsNeverShown)
{
	const std::vector<std::vector<std::string>> runs = {
		nsdb + std::vector<std::string>{"-v", "-D", "cn=admin", "-y", password_file, "settings", "store"},
		nsdb + std::vector<std::string>{"-v", "settings", "show"},
		nsdb + std::vector<std::string>{"-v", "--json", "settings", "show"},
		{"-v", "settings", "list"},
		{"-v", "--json", "settings", "list"},
	};
	for (const auto &args : runs) {
		SCOPED_TRACE(testing::PrintToString(args));
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ((r.out + r.err).find(password), std::string::npos) << r.out << r.err;
	}
}

TEST_F(ToolSettings, TheDefaultNsdbIsShownSetAndUsed)
{
	EXPECT_EQ(parsed(run_fedfs({"--json", "settings", "default"})),
		  json::parse(R"({"host": "localhost", "port": 389})"));

	tool_result set = run_fedfs({"settings", "default", "127.0.0.1:1"});
	ASSERT_EQ(set.status, 0) << set.err;
	EXPECT_EQ(set.out, "host  127.0.0.1\nport  1\n");

	// Commands without --nsdb go to the default NSDB.
	tool_result used = run_fedfs({"nces"});
	EXPECT_EQ(used.status, 1);
	EXPECT_NE(used.err.find("the NSDB 127.0.0.1:1"), std::string::npos) << used.err;

	// A host without a port means 389, or the default NSDB's port when it
	// is the default NSDB's host.
	tool_result other = run_fedfs({"--nsdb", "127.0.0.2", "nces"});
	EXPECT_NE(other.err.find("the NSDB 127.0.0.2:389 "), std::string::npos) << other.err;
	tool_result same = run_fedfs({"--nsdb", "127.0.0.1", "nces"});
	EXPECT_NE(same.err.find("the NSDB 127.0.0.1:1 "), std::string::npos) << same.err;
	ASSERT_EQ(run_fedfs({"settings", "default", "nsdb.example.net"}).status, 0);
	EXPECT_EQ(run_fedfs({"settings", "default"}).out, "host  nsdb.example.net\nport  389\n");

	// The environment: a host alone has port 389, not the stored one.
	ASSERT_EQ(run_fedfs({"settings", "default", "nsdb.example.net:3890"}).status, 0);
	scoped_env host("FEDFS_NSDB_HOST", "10.1.2.3");
	EXPECT_EQ(parsed(run_fedfs({"--json", "settings", "default"})),
		  json::parse(R"({"host": "10.1.2.3", "port": 389})"));
	scoped_env port("FEDFS_NSDB_PORT", "3999");
	EXPECT_EQ(parsed(run_fedfs({"--json", "settings", "default"})),
		  json::parse(R"({"host": "10.1.2.3", "port": 3999})"));
}

TEST_F(ToolSettings, TheLoopbackFlagIsShownAndSet)
{
	EXPECT_EQ(run_fedfs({"settings", "loopback"}).out, "loopback  off\n");
	EXPECT_EQ(parsed(run_fedfs({"--json", "settings", "loopback", "on"})),
		  json::parse(R"({"loopback": true})"));
	EXPECT_EQ(parsed(run_fedfs({"--json", "settings", "loopback"})),
		  json::parse(R"({"loopback": true})"));
	EXPECT_EQ(run_fedfs({"settings", "loopback", "off"}).out, "loopback  off\n");
}

TEST_F(ToolSettings, ARepositoryThatCannotBeUsedIsAFailureWithItsReason)
{
	// Every reader and writer of the settings fails with the repository's
	// reason, rather than listing nothing or answering localhost:389.
	ASSERT_EQ(run_fedfs({"settings", "loopback", "off"}).status, 0); // creates it
	const std::vector<std::vector<std::string>> runs = {
		{"settings", "list"},
		{"--json", "settings", "list"},
		{"settings", "default"},
		{"settings", "default", "10.9.9.9"},
		nsdb + std::vector<std::string>{"settings", "show"},
		nsdb + std::vector<std::string>{"-D", "cn=x", "settings", "store"},
		{"nces"},
	};
	auto all_fail = [&](const std::string &reason) {
		for (const auto &args : runs) {
			SCOPED_TRACE(testing::PrintToString(args));
			tool_result r = run_fedfs(args);
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_EQ(r.out, "");
			EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
		}
	};

	chmod(repository.path().c_str(), 0644);
	{
		SCOPED_TRACE("readable by others");
		all_fail("has group or world access (mode 0644)");
	}
	chmod(repository.path().c_str(), 0600);

	const std::string not_sqlite = files.file("not-sqlite.db");
	std::ofstream(not_sqlite) << std::string(4096, 'x');
	chmod(not_sqlite.c_str(), 0600);
	const std::string directory = files.file("a-directory");
	ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
	for (const std::string &path : {not_sqlite, directory}) {
		SCOPED_TRACE(path);
		scoped_env moved("FEDFS_REPOSITORY", path);
		all_fail("the settings repository " + path + " cannot be used: ");
		tool_result r = run_fedfs({"--json", "settings", "list"});
		json error = json::parse(r.err)["error"];
		EXPECT_EQ(error["status"], 1);
		EXPECT_NE(error["message"].get<std::string>().find("cannot be used"), std::string::npos);
	}
}

// The read-only commands create no repository where there is none, and
// answer as for a new one.
TEST_F(ToolSettings, ReadingCommandsCreateNothing)
{
	const std::vector<std::vector<std::string>> reads = {
		{"settings", "list"},
		{"--json", "settings", "list"},
		{"settings", "default"},
		{"settings", "loopback"},
	};
	std::vector<tool_result> fresh;
	for (const auto &args : reads)
		fresh.push_back(run_fedfs(args));
	const std::string missing = files.file("missing/repository.db");
	scoped_env moved("FEDFS_REPOSITORY", missing);
	for (std::size_t i = 0; i < reads.size(); ++i) {
		SCOPED_TRACE(testing::PrintToString(reads[i]));
		tool_result r = run_fedfs(reads[i]);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.status, fresh[i].status);
		EXPECT_EQ(r.out, fresh[i].out);
	}
	EXPECT_FALSE(std::filesystem::exists(files.file("missing")));
}

// The command run as nobody, for whom a file of mode 0000 is unreadable
// (root reads it anyway); the command and its library must be reachable.
command_result run_fedfs_as_nobody(const std::vector<std::string> &args)
{
	std::vector<std::string> line{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
				      fedfs_binary()};
	line.insert(line.end(), args.begin(), args.end());
	return run_command(line);
}

TEST_F(ToolSettings, AnUnreadableRepositoryOrALinkIsAFailureWithItsReason)
{
	ASSERT_EQ(run_fedfs({"settings", "loopback", "on"}).status, 0); // creates it
	const std::string unreadable = files.file("unreadable.db");
	{
		scoped_env moved("FEDFS_REPOSITORY", unreadable);
		ASSERT_EQ(run_fedfs({"settings", "loopback", "off"}).status, 0);
		ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
		if (geteuid() != 0) {
			tool_result r = run_fedfs({"settings", "list"});
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_NE(r.err.find("the settings repository " + unreadable + " cannot be used: "), std::string::npos)
				<< r.err;
			EXPECT_NE(r.err.find(unreadable), std::string::npos) << r.err;
		} else {
			// nobody may list the directory, not read the file.
			ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
			if (run_fedfs_as_nobody({"--version"}).status != 0) {
				GTEST_SKIP() << "nobody cannot run " << fedfs_binary()
					     << ": the unreadable repository is not tried";
			}
			for (const auto &args : std::vector<std::vector<std::string>>{
				     {"settings", "list"}, {"settings", "default"}, {"nces"}}) {
				command_result r = run_fedfs_as_nobody(args);
				EXPECT_EQ(r.status, 1) << r.output;
				EXPECT_NE(r.output.find("the settings repository " + unreadable + " cannot be used: "),
					  std::string::npos)
					<< r.output;
				EXPECT_NE(r.output.find(files.path()), std::string::npos) << r.output;
			}
		}
	}

	// A link at the name is refused, whatever it points to: the library
	// does not follow it.
	const std::string to_directory = files.file("to-directory.db");
	const std::string to_nothing = files.file("to-nothing.db");
	const std::string to_repository = files.file("to-repository.db");
	ASSERT_EQ(mkdir(files.file("a-directory").c_str(), 0700), 0);
	ASSERT_EQ(symlink(files.file("a-directory").c_str(), to_directory.c_str()), 0);
	ASSERT_EQ(symlink("/nonexistent/dir/repository.db", to_nothing.c_str()), 0);
	ASSERT_EQ(symlink(repository.path().c_str(), to_repository.c_str()), 0);
	for (const std::string &link : {to_directory, to_nothing, to_repository}) {
		SCOPED_TRACE(link);
		scoped_env moved("FEDFS_REPOSITORY", link);
		for (const auto &args : std::vector<std::vector<std::string>>{
			     {"--json", "settings", "list"}, {"--json", "settings", "default"}}) {
			tool_result r = run_fedfs(args);
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_EQ(r.out, "");
			const std::string message = json::parse(r.err)["error"]["message"];
			EXPECT_NE(message.find("the settings repository " + link + " cannot be used: "),
				  std::string::npos)
				<< message;
			EXPECT_NE(message.find("is a symbolic link, which is not followed"),
				  std::string::npos)
				<< message;
		}
	}
	// The file the link named is untouched and still works by its name.
	json shown = parsed(run_fedfs({"--json", "settings", "loopback"}));
	EXPECT_EQ(shown["loopback"], true);
}

} // namespace

namespace {

// As another user than root: the system's repository is root's, and the
// message says so and what to do, in the command's words; a keytab that
// user cannot read is refused as a password file would be.
TEST_F(ToolSettings, AnotherUserIsToldWhereItsSettingsGo)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs the command as nobody, which needs root";
	ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
	if (run_fedfs_as_nobody({"--version"}).status != 0)
		GTEST_SKIP() << "nobody cannot run " << fedfs_binary();
	const std::string keytab = files.file("root-only.keytab");
	std::ofstream(keytab) << "keys";
	ASSERT_EQ(chmod(keytab.c_str(), 0600), 0);
	command_result refused = run_fedfs_as_nobody(
		nsdb + std::vector<std::string>{"settings", "store", "--sasl-mech", "GSSAPI",
						"--keytab", keytab});
	EXPECT_EQ(refused.status, 2) << refused.output;
	EXPECT_NE(refused.output.find("--keytab " + keytab + ": Permission denied"),
		  std::string::npos)
		<< refused.output;

	scoped_env system_default("FEDFS_REPOSITORY", std::nullopt);
	command_result r = run_fedfs_as_nobody({"settings", "default", "nsdb.example.net"});
	EXPECT_EQ(r.status, 1) << r.output;
	EXPECT_NE(r.output.find("the system's settings are root's: run as root, or keep settings "
				"of your own with FEDFS_REPOSITORY=~/.local/state/fedfs/repository.db"),
		  std::string::npos)
		<< r.output;
	for (const char *internal : {"pg ", "cred_", "force_loopback", "property"})
		EXPECT_EQ(r.output.find(internal), std::string::npos) << internal << ": " << r.output;
}

} // namespace
