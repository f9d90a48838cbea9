// SPDX-License-Identifier: MIT
// fedfs nsdb prepare and fedfs nsdb check against the real test NSDB:
// prepare makes and publishes an NCE and takes back only what it made;
// check passes on a prepared NSDB and names the failing step, with what to
// do, on broken ones.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/nsdb_server.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;
using args = std::vector<std::string>;

namespace {

std::string drop_mark_ldif(const std::string &suffix)
{
	return "dn: " + suffix +
	       "\nchangetype: modify\ndelete: fedfsNceDN\n-\n"
	       "delete: objectClass\nobjectClass: fedfsNsdbContainerInfo\n";
}

std::string lower(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return text;
}

std::string upper(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return text;
}

class NsdbTool : public testing::Test {
protected:
	explicit NsdbTool(nsdb_server &server) : srv(server)
	{
		srv.reset();
		password_file = files.file("admin.pw");
		write_secret(password_file, srv.admin_password());
	}
	NsdbTool() : NsdbTool(nsdb_server::shared()) {}

	static void write_secret(const std::string &path, const std::string &text)
	{
		FILE *f = fopen(path.c_str(), "w");
		fputs(text.c_str(), f);
		fclose(f);
		chmod(path.c_str(), 0600);
	}

	std::string nsdb() const { return srv.host() + ":" + std::to_string(srv.port()); }
	args reader() const { return {"--nsdb", nsdb()}; }
	args admin() const { return {"--nsdb", nsdb(), "-D", srv.admin_dn(), "-y", password_file}; }

	// The entries right below the suffix, as ldapsearch shows them.
	std::string below_suffix() { return srv.search_ldif(srv.suffix(), "(objectClass=*)", "one"); }

	json nces()
	{
		return parsed(run_fedfs(reader() + args{"--json", "nces"}))["nces"];
	}

	nsdb_server &srv;
	scoped_repository repository;
	temp_dir files;
	std::string password_file;
};

using ToolNsdbPrepare = NsdbTool;

TEST_F(ToolNsdbPrepare, MakesAndPublishesTheNceOnceAndUndoesWhatItMade)
{
	srv.load_ldif(drop_mark_ldif(srv.suffix()));
	srv.delete_subtree(srv.nce_dn());
	ASSERT_TRUE(nces().empty());

	// Typed in another case than the naming context is published: the
	// published value keeps the root entry's spelling of the context, so
	// discovery finds it.
	json made = parsed(run_fedfs(admin() + args{"--json", "nsdb", "prepare", "OU=FedFS,O=FEDFS"}));
	EXPECT_EQ(made["nce"], "OU=FedFS," + srv.suffix());
	EXPECT_EQ(made["naming_context"], srv.suffix());
	EXPECT_EQ(made["nce_entry"], "created");
	EXPECT_EQ(made["mark"], "added");
	json listed = nces();
	ASSERT_EQ(listed.size(), 1u) << listed;
	// The server may store the value in a form of its own (slapd spells
	// attribute types in lower case).
	EXPECT_EQ(lower(listed[0]["dn"]), "ou=fedfs," + srv.suffix());
	EXPECT_EQ(lower(listed[0]["prefix"]), "ou=fedfs");

	// Again, spelled another way: nothing to do, and one value still.
	json again = parsed(run_fedfs(admin() + args{"--json", "nsdb", "prepare", "ou=fedfs, o=fedfs"}));
	EXPECT_EQ(again["nce_entry"], "present");
	EXPECT_EQ(again["mark"], "present");
	EXPECT_EQ(nces().size(), 1u);

	// An FSN below it: --undo refuses and changes nothing; --force
	// unpublishes the NCE and keeps its entries.
	json fsn = parsed(run_fedfs(admin() + args{"--json", "fsn", "create", "h.example.net:/p"}));
	tool_result refused = run_fedfs(admin() + args{"nsdb", "prepare", "--undo", "ou=fedfs,o=fedfs"});
	EXPECT_EQ(refused.status, 1);
	EXPECT_NE(refused.err.find("still holds FSNs"), std::string::npos) << refused.err;
	EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
	EXPECT_EQ(nces().size(), 1u);
	json forced = parsed(run_fedfs(
		admin() + args{"--json", "nsdb", "prepare", "--undo", "--force", "ou=fedfs,o=fedfs"}));
	EXPECT_EQ(forced["mark"], "removed");
	EXPECT_EQ(forced["nce_entry"], "kept (it holds FSNs)");
	EXPECT_TRUE(nces().empty());
	EXPECT_NE(srv.search_ldif("OU=FedFS," + srv.suffix(), "(objectClass=fedfsFsn)")
			  .find(fsn["fsn"].get<std::string>()),
		  std::string::npos);

	// Once the FSN is gone, the NCE entry prepare made goes too.
	ASSERT_EQ(run_fedfs(admin() + args{"nsdb", "prepare", "OU=FedFS,O=FEDFS"}).status, 0);
	ASSERT_EQ(run_fedfs(admin() + args{"fsn", "delete", "--all", fsn["fsn"]}).status, 0);
	json undone = parsed(
		run_fedfs(admin() + args{"--json", "nsdb", "prepare", "--undo", "ou=fedfs,o=fedfs"}));
	EXPECT_EQ(undone["mark"], "removed");
	EXPECT_EQ(undone["nce_entry"], "deleted");
	EXPECT_EQ(below_suffix(), "");
	// And undoing again finds nothing to take back.
	json nothing = parsed(
		run_fedfs(admin() + args{"--json", "nsdb", "prepare", "--undo", "ou=fedfs,o=fedfs"}));
	EXPECT_EQ(nothing["mark"], "absent");
	EXPECT_EQ(nothing["nce_entry"], "absent");
}

TEST_F(ToolNsdbPrepare, KeepsEntriesItDidNotMake)
{
	// The fixture's NCE entry exists; only the mark is missing.
	srv.load_ldif(drop_mark_ldif(srv.suffix()));
	json made = parsed(run_fedfs(admin() + args{"--json", "nsdb", "prepare", srv.nce_dn()}));
	EXPECT_EQ(made["nce_entry"], "present");
	EXPECT_EQ(made["mark"], "added");
	json undone = parsed(
		run_fedfs(admin() + args{"--json", "nsdb", "prepare", "--undo", srv.nce_dn()}));
	EXPECT_EQ(undone["mark"], "removed");
	EXPECT_EQ(undone["nce_entry"], "kept (not made by fedfs nsdb prepare)");
	EXPECT_NE(below_suffix().find("dn: " + srv.nce_dn()), std::string::npos);

	// The naming context's entry as its own NCE: the mark alone.
	tool_result text = run_fedfs(admin() + args{"nsdb", "prepare", srv.suffix()});
	ASSERT_EQ(text.status, 0) << text.err;
	EXPECT_NE(text.out.find("NCE entry       naming_context"), std::string::npos) << text.out;
	json listed = nces();
	ASSERT_EQ(listed.size(), 1u);
	EXPECT_EQ(listed[0]["dn"], srv.suffix());
	EXPECT_EQ(listed[0]["prefix"], "");
	ASSERT_EQ(run_fedfs(admin() + args{"nsdb", "prepare", "--undo", srv.suffix()}).status, 0);
	EXPECT_TRUE(nces().empty());
}

TEST_F(ToolNsdbPrepare, RewritesAValueInAnotherSpellingOfTheNamingContext)
{
	// By hand, in another case than the root entry spells the naming
	// context: discovery compares DNs and finds the NCE all the same, and
	// prepare writes the value again in the root entry's spelling.
	srv.load_ldif("dn: " + srv.suffix() + "\nchangetype: modify\nreplace: fedfsNceDN\n"
		      "fedfsNceDN: ou=fedfs," + upper(srv.suffix()) + "\n");
	json listed = nces();
	ASSERT_EQ(listed.size(), 1u);
	EXPECT_EQ(lower(listed[0]["dn"]), srv.nce_dn());
	EXPECT_EQ(listed[0]["prefix"], "ou=fedfs");
	json made = parsed(run_fedfs(admin() + args{"--json", "nsdb", "prepare", srv.nce_dn()}));
	EXPECT_EQ(made["mark"], "rewritten");
	EXPECT_EQ(made["nce_entry"], "present");
	ASSERT_EQ(nces().size(), 1u);
	EXPECT_EQ(lower(nces()[0]["dn"]), srv.nce_dn());
}

TEST_F(ToolNsdbPrepare, ValuesAreEscapedAsDnParts)
{
	srv.load_ldif(drop_mark_ldif(srv.suffix()));
	// A comma, a carriage return and a plus inside the RDN's value: one
	// entry right below the suffix whose ou holds them as they are.
	const std::string dn = "ou=a\\2Cb\\0D\\2Bc," + srv.suffix();
	json made = parsed(run_fedfs(admin() + args{"--json", "nsdb", "prepare", dn}));
	EXPECT_EQ(made["nce_entry"], "created");
	std::string entry = srv.search_ldif(srv.suffix(), "(ou=a,b\r+c)", "one", {"ou"});
	EXPECT_NE(entry.find("ou:: YSxiDStj"), std::string::npos) << entry;
	json listed = nces();
	ASSERT_EQ(listed.size(), 1u);
	EXPECT_EQ(lower(listed[0]["dn"]), lower(made["nce"]));
	ASSERT_EQ(run_fedfs(admin() + args{"nsdb", "prepare", "--undo", dn}).status, 0);
	EXPECT_EQ(below_suffix().find("a\\2Cb"), std::string::npos) << below_suffix();
}

TEST_F(ToolNsdbPrepare, RefusesWhatItCannotDoAndWritesNothing)
{
	struct refusal {
		args line;
		int status;
		const char *says;
	};
	const std::string before = srv.search_ldif(srv.suffix());
	const refusal cases[] = {
		{admin() + args{"nsdb", "prepare", "not a dn"}, 2, "is no DN"},
		{admin() + args{"nsdb", "prepare", ""}, 2, "is empty"},
		{admin() + args{"nsdb", "prepare", "--force", "ou=x,o=fedfs"}, 2, "--force goes with --undo"},
		{reader() + args{"nsdb", "prepare", "ou=x,o=fedfs"}, 2, "give -D"},
		{admin() + args{"nsdb", "prepare", "ou=x,o=elsewhere"}, 1, "lies below none of the naming contexts"},
		// The fixture's naming context already names its NCE.
		{admin() + args{"nsdb", "prepare", "ou=other,o=fedfs"}, 1, "already names the NCE ou=fedfs,o=fedfs"},
	};
	auto refused = [](const refusal &c) {
		tool_result r = run_fedfs(c.line);
		EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
	};
	for (const auto &c : cases)
		refused(c);
	EXPECT_EQ(srv.search_ldif(srv.suffix()), before);

	srv.load_ldif(drop_mark_ldif(srv.suffix()));
	const refusal unmarked[] = {
		{admin() + args{"nsdb", "prepare", "ou=a,ou=missing,o=fedfs"}, 1, "the entry above it does not exist"},
		{admin() + args{"nsdb", "prepare", "uid=x,o=fedfs"}, 1, "named by ou=, o=, cn= or dc="},
		{admin() + args{"nsdb", "prepare", "ou=a+cn=b,o=fedfs"}, 1, "multi-valued RDN"},
	};
	for (const auto &c : unmarked)
		refused(c);
	EXPECT_TRUE(nces().empty());
}

// The step names of the check, in their order.
const std::vector<std::string> step_names = {
	"name", "reachable", "tls", "kerberos", "bind", "root_entry", "schema", "nces", "anonymous_read",
	"bound_read", "write", "limits", "paged_results", "index"};

std::map<std::string, json> steps_of(const json &doc)
{
	std::map<std::string, json> by_name;
	for (const auto &s : doc["steps"])
		by_name[s["step"].get<std::string>()] = s;
	return by_name;
}

// The check's JSON report of a run that failed (status 1).
json failed_report(const tool_result &r)
{
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	json doc = json::parse(r.out);
	EXPECT_FALSE(doc["passed"].get<bool>());
	return doc;
}

using ToolNsdbCheck = NsdbTool;

TEST_F(ToolNsdbCheck, PassesOnTheTestNsdbInTextAndJson)
{
	tool_result text = run_fedfs(reader() + args{"nsdb", "check"});
	ASSERT_EQ(text.status, 0) << text.out << text.err;
	size_t lines = 0;
	for (size_t at = 0; (at = text.out.find('\n', at)) != std::string::npos; ++at)
		++lines;
	EXPECT_EQ(lines, step_names.size()) << text.out;
	EXPECT_EQ(text.out.find("FAILED"), std::string::npos) << text.out;
	EXPECT_NE(text.out.find("ok      NCEs: published and present: " + srv.nce_dn()),
		  std::string::npos)
		<< text.out;

	json doc = parsed(run_fedfs(admin() + args{"--json", "nsdb", "check", "--write"}));
	EXPECT_TRUE(doc["passed"].get<bool>());
	EXPECT_EQ(doc["nsdb"], nsdb());
	std::vector<std::string> names;
	for (const auto &s : doc["steps"])
		names.push_back(s["step"]);
	EXPECT_EQ(names, step_names);
	auto steps = steps_of(doc);
	for (const char *name : {"name", "reachable", "bind", "root_entry", "schema", "nces",
				 "anonymous_read", "bound_read", "write", "paged_results"})
		EXPECT_EQ(steps[name]["outcome"], "ok") << steps[name];
	EXPECT_EQ(steps["tls"]["outcome"], "skipped");
	EXPECT_EQ(steps["kerberos"]["outcome"], "skipped");
	// 389 Directory Server shows its configuration to its administrator;
	// the test slapd's configuration comes from slapd.conf.
	if (nsdb_server::kind() == "389ds") {
		EXPECT_NE(steps["limits"]["detail"].get<std::string>().find("nsslapd-sizelimit"),
			  std::string::npos)
			<< steps["limits"];
		EXPECT_EQ(steps["index"]["outcome"], "ok") << steps["index"];
	} else {
		EXPECT_EQ(steps["limits"]["outcome"], "skipped");
		EXPECT_EQ(steps["index"]["outcome"], "skipped");
	}
	EXPECT_NE(steps["bind"]["detail"].get<std::string>().find(srv.admin_dn()), std::string::npos);
	// The trial entries are gone again.
	EXPECT_EQ(srv.search_ldif(srv.nce_dn(), "(objectClass=fedfsFsn)"), "");
}

TEST_F(ToolNsdbCheck, NamesTheFailingStepAndWhatToDo)
{
	struct broken {
		const char *name;
		std::string ldif;     // what breaks the NSDB
		std::string drop;     // an entry to delete
		args line;
		const char *step;
		const char *advice;
	};
	const broken cases[] = {
		{"no NCE published", drop_mark_ldif(srv.suffix()), "", reader(), "nces",
		 "fedfs nsdb prepare NCE-DN"},
		{"the NCE entry missing", "", srv.nce_dn(), reader(), "nces",
		 "makes the entry"},
		{"writing anonymously", "", "", reader() + args{"--write"}, "write",
		 "bind as a DN that may write"},
		// Written by hand below another naming context than the one
		// that publishes it.
		{"an NCE value outside its naming context",
		 "dn: " + srv.suffix() + "\nchangetype: modify\nreplace: fedfsNceDN\n"
		 "fedfsNceDN: ou=fedfs,o=elsewhere\n",
		 "", reader(), "nces", "fedfs nsdb prepare NCE-DN publishes an NCE"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv.reset();
		if (!c.ldif.empty())
			srv.load_ldif(c.ldif);
		if (!c.drop.empty())
			srv.delete_subtree(c.drop);
		args line = c.line;
		auto where = std::find(line.begin(), line.end(), "--write");
		const bool write = where != line.end();
		if (write)
			line.erase(where);
		line = line + args{"--json", "nsdb", "check"};
		if (write)
			line.push_back("--write");
		json doc = failed_report(run_fedfs(line));
		auto steps = steps_of(doc);
		EXPECT_EQ(steps[c.step]["outcome"], "failed") << doc;
		EXPECT_NE(steps[c.step]["advice"].get<std::string>().find(c.advice), std::string::npos)
			<< steps[c.step];
		for (const auto &s : doc["steps"]) {
			if (s["outcome"] == "failed") {
				EXPECT_EQ(s["step"], c.step) << s;
			}
		}
	}
}

TEST_F(ToolNsdbCheck, StopsAtAClosedPortAndAtAListingLimit)
{
	// A port nothing listens on: the steps that need a connection skip.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
	close(fd);
	json doc = failed_report(run_fedfs({"--nsdb", closed, "--json", "nsdb", "check"}));
	auto steps = steps_of(doc);
	EXPECT_EQ(steps["name"]["outcome"], "ok");
	EXPECT_EQ(steps["reachable"]["outcome"], "failed");
	EXPECT_NE(steps["reachable"]["detail"].get<std::string>().find("refused"), std::string::npos);
	for (const char *later : {"tls", "bind", "schema", "nces", "write", "index"})
		EXPECT_EQ(steps[later]["outcome"], "skipped") << later;

	// More FSNs than the anonymous size limit: the anonymous read says
	// which limit stopped it; the admin has none.
	std::string ldif;
	for (int i = 0; i < 4; ++i)
		ldif += "dn: fedfsFsnUuid=00000000-0000-4000-8000-00000000000" + std::to_string(i) +
			"," + srv.nce_dn() + "\nobjectClass: fedfsFsn\nfedfsFsnUuid: "
			"00000000-0000-4000-8000-00000000000" + std::to_string(i) +
			"\nfedfsFsnTTL: 300\n\n";
	srv.load_ldif(ldif);
	srv.reconfigure({.size_limit = 2});
	doc = failed_report(run_fedfs(admin() + args{"--json", "nsdb", "check"}));
	srv.reconfigure({});
	steps = steps_of(doc);
	EXPECT_EQ(steps["anonymous_read"]["outcome"], "failed");
	EXPECT_NE(steps["anonymous_read"]["detail"].get<std::string>().find("size limit"),
		  std::string::npos)
		<< steps["anonymous_read"];
	EXPECT_EQ(steps["bound_read"]["outcome"], "ok") << steps["bound_read"];
	EXPECT_NE(steps["bound_read"]["detail"].get<std::string>().find("4 FSNs below"),
		  std::string::npos);
}

// The lines of the README's block that starts with the line first (both
// without the README's indentation), up to its "EOF".
std::string readme_block(const std::string &first)
{
	std::ifstream in(std::string(FEDFS_SOURCE_DIR) + "/README.md");
	std::string block, line;
	bool inside = false;
	while (std::getline(in, line)) {
		if (line == "    " + first) {
			inside = true;
		} else if (inside && line == "    EOF") {
			return block;
		} else if (inside) {
			block += line.substr(std::min<size_t>(4, line.size())) + "\n";
		}
	}
	return {};
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

TEST_F(ToolNsdbCheck, TheReadmesAcisServeAnonymousReadersAndTheWriter)
{
	if (nsdb_server::kind() != "389ds")
		GTEST_SKIP() << "the README's ACIs are for 389 Directory Server: tried in the run "
				"against it (own_directory_script_test tries the OpenLDAP rules)";
	std::string acis = readme_block(
		"ldapmodify -H ldap://localhost -D \"cn=Directory Manager\" -W <<'EOF'");
	ASSERT_NE(acis.find("aci: "), std::string::npos) << "no ACIs found in the README";
	// In place of the instance's own "anyone may read everything".
	srv.load_ldif("dn: " + srv.suffix() + "\nchangetype: modify\ndelete: aci\n");
	srv.load_ldif(replaced(acis, "o=example", srv.suffix()));
	const std::string writer = "cn=fedfs-writer," + srv.suffix();
	srv.load_ldif("dn: " + writer + "\nobjectClass: organizationalRole\nobjectClass: "
		      "simpleSecurityObject\ncn: fedfs-writer\nuserPassword: writer-secret\n");
	const std::string writer_pw = files.file("writer.pw");
	write_secret(writer_pw, "writer-secret");

	json doc = parsed(run_fedfs({"--nsdb", nsdb(), "-D", writer, "-y", writer_pw, "--json",
				     "nsdb", "check", "--write"}));
	EXPECT_TRUE(doc["passed"].get<bool>()) << doc;
	auto steps = steps_of(doc);
	for (const char *name : {"nces", "anonymous_read", "bound_read", "write"})
		EXPECT_EQ(steps[name]["outcome"], "ok") << steps[name];
	// And an anonymous client finds the NCE.
	tool_result anonymous = run_fedfs(reader() + args{"--json", "nces"});
	EXPECT_EQ(parsed(anonymous)["nces"].size(), 1u);
}

TEST(ToolNsdbCheckOwnServer, AnonymousRefusedAndTlsAsStoredThroughLocalhost)
{
	nsdb_server srv({.refuse_anonymous = true, .tls = true});
	scoped_repository repository;
	temp_dir files;
	const std::string pw = files.file("admin.pw");
	{
		FILE *f = fopen(pw.c_str(), "w");
		fputs(srv.admin_password().c_str(), f);
		fclose(f);
		chmod(pw.c_str(), 0600);
	}
	// The certificate names the machine's own name, which libldap checks
	// a connection to localhost against.
	const std::string local = "localhost:" + std::to_string(srv.port());
	const args admin{"--nsdb", local, "-D", srv.admin_dn(), "-y", pw};
	tool_result stored = run_fedfs(admin + args{"settings", "store", "--security", "tls",
						    "--cafile", srv.ca_file()});
	ASSERT_EQ(stored.status, 0) << stored.err;
	tool_result nces = run_fedfs(admin + args{"--json", "nces"});
	ASSERT_EQ(nces.status, 0) << nces.err;
	EXPECT_EQ(parsed(nces)["nces"][0]["dn"], srv.nce_dn());

	json doc = failed_report(run_fedfs(admin + args{"--json", "nsdb", "check", "--write"}));
	auto steps = steps_of(doc);
	EXPECT_EQ(steps["tls"]["outcome"], "ok") << steps["tls"];
	EXPECT_NE(steps["tls"]["detail"].get<std::string>().find("StartTLS with the stored CA file"),
		  std::string::npos);
	EXPECT_EQ(steps["bind"]["outcome"], "ok") << steps["bind"];
	EXPECT_EQ(steps["write"]["outcome"], "ok") << steps["write"];
	EXPECT_EQ(steps["anonymous_read"]["outcome"], "failed") << steps["anonymous_read"];
	EXPECT_NE(steps["anonymous_read"]["advice"].get<std::string>().find("read anonymously"),
		  std::string::npos);

	// A CA file that did not sign the server's certificate: the TLS step
	// fails and says what to check.
	const std::string other_ca = files.file("other-ca.pem");
	command_result made = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
					   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
					   files.file("other-ca.key"), "-out", other_ca, "-days", "1",
					   "-subj", "/CN=another CA"});
	ASSERT_EQ(made.status, 0) << made.output;
	ASSERT_EQ(run_fedfs(admin + args{"settings", "store", "--cafile", other_ca}).status, 0);
	doc = failed_report(run_fedfs({"--nsdb", local, "--json", "nsdb", "check"}));
	steps = steps_of(doc);
	EXPECT_EQ(steps["tls"]["outcome"], "failed") << steps["tls"];
	EXPECT_NE(steps["tls"]["advice"].get<std::string>().find("--cafile"), std::string::npos)
		<< steps["tls"];
}

} // namespace
