// SPDX-License-Identifier: MIT
// Why the last call failed (fedfs_last_error): the account of a failed
// connection, nothing after a call that got through, settings failures in
// the caller's terms, one per thread, and text from a hostile server made
// one line of printable text in the account and in the log.
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/ldap_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

std::string last_error()
{
	const char *text = fedfs_last_error();
	return text != nullptr ? text : "(null)";
}

int store_settings(const std::string &host, int port, const char *binddn, const char *bindpw,
		   const char *sectype = "FEDFS_SEC_NONE")
{
	char nce[] = "";
	nsdb_info_t info{const_cast<char *>(binddn), const_cast<char *>(bindpw), nce, nullptr,
			 const_cast<char *>(sectype)};
	return fedfs_zorb_update(host.c_str(), port, &info);
}

// A byte a terminal or a log would act on: C0 but the line's end, DEL, and
// the UTF-8 forms of C1.
bool raw_control(const std::string &text)
{
	for (std::size_t i = 0; i < text.size(); ++i) {
		const auto c = static_cast<unsigned char>(text[i]);
		if ((c < 0x20 && !(c == '\n' && i + 1 == text.size())) || c == 0x7f)
			return true;
		if (c == 0xc2 && i + 1 < text.size() &&
		    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
		    static_cast<unsigned char>(text[i + 1]) <= 0x9f)
			return true;
	}
	return false;
}

class LastError : public ::testing::Test {
protected:
	scoped_repository repository_;
	nsdb_server &srv_ = nsdb_server::shared();
};

TEST_F(LastError, TellsWhyAConnectionFailedAndGoesWithTheNextSuccess)
{
	const int refused = refusing_port();
	const struct {
		const char *name;
		int port;
		std::string binddn, bindpw;
		const char *said;
	} cases[] = {
		{"nothing listens", refused, "", "",
		 "nsdb_connect: ldap_simple_bind_s() failed: Can't contact LDAP server"},
		{"a wrong password", srv_.port(), srv_.admin_dn(), "wrong",
		 "nsdb_connect: ldap_simple_bind_s() failed: Invalid credentials"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LDAP *ld = nullptr;
		EXPECT_NE(nsdb_connect_ext(srv_.host().c_str(), c.port,
					   c.binddn.empty() ? nullptr : c.binddn.c_str(),
					   c.bindpw.empty() ? nullptr : c.bindpw.c_str(), &ld),
			  0);
		// Exactly the failure: the settings reader's lines for the
		// NSDB with nothing stored, which the connection goes on
		// from, are no part of it.
		EXPECT_EQ(last_error(), c.said);

		LDAP *good = nullptr;
		ASSERT_EQ(nsdb_connect_ext(srv_.host().c_str(), srv_.port(), nullptr, nullptr, &good),
			  0);
		unique_ldap owned(good);
		EXPECT_EQ(fedfs_last_error(), nullptr);
	}

	// The plain forms open their own session: its failure is theirs.
	nce_entry **nces = nullptr;
	EXPECT_EQ(list_nces(srv_.host().c_str(), refused, &nces), -1);
	EXPECT_EQ(last_error(), cases[0].said);
	ASSERT_GT(list_nces(srv_.host().c_str(), srv_.port(), &nces), 0);
	free_nces(1, nces);
	EXPECT_EQ(fedfs_last_error(), nullptr);
}

TEST_F(LastError, WhatAConnectionGotOverIsNoFailure)
{
	// Anonymous binds refused, the stored credentials accepted: the
	// refused attempt is logged, but the connection and the query that
	// made it succeeded.
	nsdb_server strict({.refuse_anonymous = true});
	ASSERT_EQ(store_settings(strict.host(), strict.port(), strict.admin_dn().c_str(),
				 strict.admin_password().c_str()),
		  0);
	log_capture logs;
	nce_entry **nces = nullptr;
	ASSERT_GT(list_nces(strict.host().c_str(), strict.port(), &nces), 0);
	free_nces(1, nces);
	EXPECT_TRUE(logs.contains("nsdb_connect: ldap_simple_bind_s() failed: ")) << "no refusal?";
	EXPECT_EQ(fedfs_last_error(), nullptr) << last_error();
}

TEST_F(LastError, SettingsFailuresAreToldInTheCallersTerms)
{
	log_capture logs;
	EXPECT_EQ(owned_info(fedfs_zorb_lookup("nsdb.example.net", 389, 0)), nullptr);
	EXPECT_EQ(last_error(), "no settings are stored for the NSDB nsdb.example.net:389");
	// The system log keeps its line.
	EXPECT_TRUE(logs.contains(
		"FedFS failed to find binddn property in pg cred_nsdb_example_net_389:entity not "
		"found\n"));

	ASSERT_EQ(store_settings("nsdb.example.net", 389, "cn=admin", "pw"), 0);
	EXPECT_EQ(fedfs_last_error(), nullptr);
	EXPECT_EQ(fedfs_zorb_delete("nsdb.example.net", 389), 0);
	EXPECT_EQ(fedfs_zorb_delete("nsdb.example.net", 389), -1);
	EXPECT_EQ(last_error(), "no settings are stored for the NSDB nsdb.example.net:389");

	// A repository that cannot be made: its reason, without the group and
	// property of the line the system log gets.
	temp_dir dir;
	std::ofstream(dir.file("plain")) << "a file, not a directory";
	scoped_env beneath("FEDFS_REPOSITORY", dir.file("plain") + "/repository.db");
	EXPECT_EQ(fedfs_use_loopback(), -1);
	EXPECT_EQ(last_error(), "the settings repository " + dir.file("plain") +
					"/repository.db cannot be used: cannot open directory " +
					dir.file("plain") + ": Not a directory");
	EXPECT_EQ(fedfs_zorb_update("nsdb.example.net", 389, nullptr), -1); // refused, not tried
	EXPECT_NE(fedfs_last_error(), nullptr);
	EXPECT_TRUE(logs.contains("FedFS failed to find force_loopback property:"));

	// A repository refused on the way (a directory others may write): the
	// refusal is told once, within the description.
	temp_dir shared;
	ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
	scoped_env open_to_all("FEDFS_REPOSITORY", shared.file("repository.db"));
	EXPECT_EQ(fedfs_use_loopback(), -1);
	const std::string told = last_error();
	EXPECT_EQ(told.rfind("the settings repository " + shared.file("repository.db") +
				     " cannot be used: repository " + shared.file("repository.db") +
				     " is not used: ",
			     0),
		  0u)
		<< told;
	EXPECT_EQ(told.find("is not used", told.find("is not used") + 1), std::string::npos) << told;
}

TEST_F(LastError, EachThreadHasItsOwn)
{
	LDAP *ld = nullptr;
	ASSERT_NE(nsdb_connect_ext(srv_.host().c_str(), refusing_port(), nullptr, nullptr, &ld), 0);
	const std::string mine = last_error();
	std::string other;
	std::thread([&] {
		other = last_error();
		EXPECT_EQ(owned_info(fedfs_zorb_lookup("other.example.net", 389, 0)), nullptr);
	}).join();
	EXPECT_EQ(other, "(null)");
	EXPECT_EQ(last_error(), mine);
}

TEST_F(LastError, ServerTextIsOneLineOfPrintableText)
{
	// A server whose StartTLS refusal would set the terminal's title, wipe
	// the screen, start a line of its own and send a C1 control.
	ldap_responder hostile(LDAP_PROTOCOL_ERROR,
			       "\x1b]0;owned\x07\x1b[2J\nforged line\xc2\x9b" "5m\x7f end\n");
	ASSERT_EQ(store_settings(hostile.host(), hostile.port(), "", nullptr, "FEDFS_SEC_TLS"), 0);
	log_capture logs;
	LDAP *ld = nullptr;
	EXPECT_EQ(nsdb_connect_ext(hostile.host().c_str(), hostile.port(), nullptr, nullptr, &ld),
		  LDAP_PROTOCOL_ERROR);

	const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J\\x0aforged line\\xc2\\x9b5m\\x7f end";
	EXPECT_EQ(last_error(), std::string("nsdb_connect: ldap_start_tls_s() failed: ") +
					ldap_err2string(LDAP_PROTOCOL_ERROR) +
					"; nsdb_connect: diagnostic: " + shown);
	bool diagnostic_logged = false;
	for (const log_line &line : logs.lines()) {
		EXPECT_FALSE(raw_control(line.text)) << line.text;
		diagnostic_logged = diagnostic_logged ||
				    line.text == "nsdb_connect: diagnostic: " + shown + "\n";
	}
	EXPECT_TRUE(diagnostic_logged);
}

TEST_F(LastError, ExhaustedMemorySaysSo)
{
	ASSERT_EQ(store_settings("nsdb.example.net", 389, "cn=admin", "pw"), 0);
	walk_allocation_failures([] {
		owned_info info(fedfs_zorb_lookup("nsdb.example.net", 389, 0));
		if (info)
			return fedfs_last_error() == nullptr;
		EXPECT_NE(fedfs_last_error(), nullptr);
		return false;
	});
}

} // namespace
} // namespace fedfs::test
