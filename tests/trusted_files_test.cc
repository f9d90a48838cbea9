// SPDX-License-Identifier: MIT
// The stored CA file and keytab against another local user (nobody): a
// file of theirs or one others may write, a link at its name, a directory
// of theirs or a link on its way, or a directory others may write holding
// it, is refused when it is stored, and at the next connection, which then
// fails closed; a keytab others may read is used, with a warning.  Against
// a real slapd with TLS and a Kerberos realm.
#include <fedfs.h>

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <ldap.h>

#include "nsdb/gssapi_session.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/log_capture.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

uid_t nobody() { return getpwnam("nobody")->pw_uid; }

// One way another user could come to change the file at dir/sub/leaf.
struct attack {
	const char *name;
	bool needs_nobody;
	std::function<bool(const std::string &sub, const std::string &file)> apply;
	// What the refusal says, after "NOUN FILE is not used: ".
	std::function<std::string(const std::string &sub)> says;
};

const attack attacks[] = {
	{"the file is nobody's", true,
	 [](const std::string &, const std::string &file) {
		 return chown(file.c_str(), nobody(), 0) == 0;
	 },
	 [](const std::string &) { return "it belongs to uid " + std::to_string(nobody()); }},
	{"the group may write the file", false,
	 [](const std::string &, const std::string &file) { return chmod(file.c_str(), 0620) == 0; },
	 [](const std::string &) {
		 return std::string("it may be written by group or others (mode 0620)");
	 }},
	{"a link at its name", false,
	 [](const std::string &, const std::string &file) {
		 return rename(file.c_str(), (file + ".real").c_str()) == 0 &&
			symlink((file + ".real").c_str(), file.c_str()) == 0;
	 },
	 [](const std::string &) {
		 return std::string("it is a symbolic link, which is not followed");
	 }},
	{"its directory is nobody's", true,
	 [](const std::string &sub, const std::string &) {
		 return chown(sub.c_str(), nobody(), 0) == 0;
	 },
	 [](const std::string &sub) { return "directory " + sub + " belongs to uid"; }},
	{"others may write its directory, sticky as /tmp", false,
	 [](const std::string &sub, const std::string &) { return chmod(sub.c_str(), 01777) == 0; },
	 [](const std::string &sub) {
		 return "its directory " + sub + " may be written by others (mode 1777)";
	 }},
	{"a link on its way", false,
	 [](const std::string &sub, const std::string &) {
		 return rename(sub.c_str(), (sub + ".real").c_str()) == 0 &&
			symlink((sub + ".real").c_str(), sub.c_str()) == 0;
	 },
	 [](const std::string &sub) { return sub + " is a symbolic link"; }},
};

class TrustedFiles : public ::testing::Test {
protected:
	static void SetUpTestSuite() { server_ = new nsdb_server({.tls = true, .kerberos = true}); }
	static void TearDownTestSuite()
	{
		nsdb::forget_gssapi_credentials();
		delete server_;
		server_ = nullptr;
	}
	void SetUp() override { nsdb::forget_gssapi_credentials(); }

	static nsdb_server &server() { return *server_; }

	// A copy of from at dir/NAME/sub/leaf (the directories root's own,
	// 0755), mode 0600.
	std::string place(const std::string &name, const std::string &from, const std::string &leaf)
	{
		const std::string sub = dir_.file(name) + "/sub";
		std::filesystem::create_directories(sub);
		chmod(dir_.file(name).c_str(), 0755);
		chmod(sub.c_str(), 0755);
		std::filesystem::copy_file(from, sub + "/" + leaf);
		chmod((sub + "/" + leaf).c_str(), 0600);
		return sub + "/" + leaf;
	}

	// The NSDB localhost:PORT under TLS, verified with the CA file cafile.
	static int store_ca(const std::string &cafile)
	{
		nsdb_info_t info{};
		info.binddn = const_cast<char *>("");
		info.nce = const_cast<char *>(server().nce_dn().c_str());
		info.sectype = const_cast<char *>("FEDFS_SEC_TLS");
		info.certpath = const_cast<char *>(cafile.c_str());
		return fedfs_zorb_update("localhost", server().port(), &info);
	}

	// The NSDB localhost:PORT bound with Kerberos from keytab.
	static int store_keytab(const std::string &keytab)
	{
		nsdb_info_t info{};
		info.binddn = const_cast<char *>("");
		info.nce = const_cast<char *>(server().nce_dn().c_str());
		if (fedfs_zorb_update("localhost", server().port(), &info) != 0)
			return -2;
		nsdb_ext_info_t ext{nullptr, const_cast<char *>("GSSAPI"),
				    const_cast<char *>(keytab.c_str()), nullptr};
		return fedfs_zorb_ext_update("localhost", server().port(), &ext);
	}

	static int connect()
	{
		LDAP *raw = nullptr;
		int rc = nsdb_connect_ext("localhost", server().port(), nullptr, nullptr, &raw);
		unique_ldap ld(raw);
		return rc;
	}

	static bool logged(const log_capture &log, int priority, const std::string &text)
	{
		for (const log_line &line : log.lines())
			if (line.priority == priority && line.text.find(text) != std::string::npos)
				return true;
		return false;
	}

	static std::string all_of(const log_capture &log)
	{
		std::string out;
		for (const log_line &line : log.lines())
			out += line.text;
		return out;
	}

	// Runs each attack on a file stored with store and used by a
	// connection: afterwards the connection fails with rc and the
	// refusal, and storing the file again is refused likewise.
	void expect_each_refused(const char *noun, const std::string &from, const char *leaf,
				 const std::function<int(const std::string &)> &store, int rc,
				 const char *store_function)
	{
		int n = 0;
		for (const attack &a : attacks) {
			SCOPED_TRACE(a.name);
			if (a.needs_nobody && geteuid() != 0) {
				std::printf("skipped \"%s\": needs root, to give files to a second "
					    "local user (nobody)\n",
					    a.name);
				continue;
			}
			nsdb::forget_gssapi_credentials();
			const std::string file = place("case" + std::to_string(n++), from, leaf);
			const std::string sub = file.substr(0, file.rfind('/'));
			ASSERT_EQ(store(file), 0);
			ASSERT_EQ(connect(), LDAP_SUCCESS);

			ASSERT_TRUE(a.apply(sub, file));
			const std::string refusal = std::string(noun) + " " + file + " is not used: ";
			log_capture log;
			EXPECT_EQ(connect(), rc);
			EXPECT_TRUE(logged(log, LOG_ERR, refusal)) << all_of(log);
			EXPECT_TRUE(logged(log, LOG_ERR, a.says(sub))) << all_of(log);
			log.clear();
			EXPECT_EQ(store(file), -1);
			EXPECT_TRUE(logged(log, LOG_ERR,
					   std::string(store_function) + ": " + refusal))
				<< all_of(log);
			EXPECT_TRUE(logged(log, LOG_ERR, "; nothing was stored")) << all_of(log);
		}
	}

	scoped_repository repository_;
	scoped_env config_{"KRB5_CONFIG", server().kerberos().krb5_config};
	temp_dir dir_;

private:
	static nsdb_server *server_;
};

nsdb_server *TrustedFiles::server_ = nullptr;

TEST_F(TrustedFiles, ACaFileAnotherUserCouldChangeIsRefusedWhenStoredAndAtConnect)
{
	expect_each_refused("CA file", server().ca_file(), "ca.pem", store_ca, LDAP_PARAM_ERROR,
			    "fedfs_zorb_update");
}

TEST_F(TrustedFiles, AKeytabAnotherUserCouldChangeIsRefusedWhenStoredAndAtConnect)
{
	// The credentials taken before the change are kept: the keytab is
	// checked all the same.
	expect_each_refused("keytab", server().kerberos().client_keytab, "client.keytab",
			    store_keytab, LDAP_LOCAL_ERROR, "fedfs_zorb_ext_update");
}

// The command says the library's reason as it is: a refused CA file is no
// fault of the repository.
TEST_F(TrustedFiles, TheCommandSaysWhyACaFileIsRefused)
{
	const std::string cafile = place("shared", server().ca_file(), "ca.pem");
	const std::string sub = cafile.substr(0, cafile.rfind('/'));
	ASSERT_EQ(chmod(sub.c_str(), 01777), 0);
	tool_result r = run_fedfs({"--nsdb", "localhost:" + std::to_string(server().port()),
				   "settings", "store", "--security", "tls", "--cafile", cafile});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("CA file " + cafile + " is not used: its directory " + sub +
			     " may be written by others (mode 1777)"),
		  std::string::npos)
		<< r.err;
	EXPECT_EQ(r.err.find("FEDFS_REPOSITORY"), std::string::npos) << r.err;
}

TEST_F(TrustedFiles, AKeytabOthersMayReadIsUsedWithAWarning)
{
	const std::string keytab = place("loose", server().kerberos().client_keytab, "k.keytab");
	ASSERT_EQ(chmod(keytab.c_str(), 0640), 0);
	const std::string warning =
		"keytab " + keytab + " can be read by group or others (mode 0640), and it holds "
		"the principal's keys: chmod 600 it";
	log_capture log;
	EXPECT_EQ(store_keytab(keytab), 0);
	EXPECT_TRUE(logged(log, LOG_WARNING, "fedfs_zorb_ext_update: " + warning)) << all_of(log);
	log.clear();
	EXPECT_EQ(connect(), LDAP_SUCCESS);
	EXPECT_TRUE(logged(log, LOG_WARNING, "nsdb_connect: " + warning)) << all_of(log);
	// Once for the credentials taken, not at every connection.
	log.clear();
	EXPECT_EQ(connect(), LDAP_SUCCESS);
	EXPECT_FALSE(logged(log, LOG_WARNING, warning)) << all_of(log);
}

} // namespace
} // namespace fedfs::test
