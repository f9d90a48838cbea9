// SPDX-License-Identifier: MIT
// What the fedfs command says when it cannot open its session: each kind
// of failure (nothing listening, a refused anonymous bind, a TLS handshake
// on a certificate it cannot verify, a server that offers no StartTLS) in
// the command's words and with the next step, and what a hostile server
// sends made safe for the terminal, in text and JSON and under -v.
#include <fstream>
#include <string>
#include <vector>

#include <ldap.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ldap_responder.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

using namespace fedfs::test;
using json = nlohmann::json;

namespace {

// A byte a terminal would act on: C0 but newline, DEL, or a raw C1.
bool raw_control(const std::string &text)
{
	for (std::size_t i = 0; i < text.size(); ++i) {
		const auto c = static_cast<unsigned char>(text[i]);
		if ((c < 0x20 && c != '\n') || c == 0x7f ||
		    (c == 0xc2 && i + 1 < text.size() &&
		     (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80))
			return true;
	}
	return false;
}

std::string address(const nsdb_server &srv)
{
	return srv.host() + ":" + std::to_string(srv.port());
}

class ToolConnectAdvice : public testing::Test {
protected:
	scoped_repository repository;
	temp_dir files;
};

TEST_F(ToolConnectAdvice, EachFailureSaysWhatToDoNext)
{
	nsdb_server strict({.refuse_anonymous = true, .tls = true});
	nsdb_server plain;
	const std::string nowhere = "127.0.0.1:" + std::to_string(refusing_port());
	// TLS stored for both: one without a CA file (the system's CAs do not
	// know the test CA), one on a server without TLS.
	ASSERT_EQ(run_fedfs({"--nsdb", address(strict), "settings", "store", "--security", "tls"})
			  .status,
		  0);
	ASSERT_EQ(run_fedfs({"--nsdb", address(plain), "settings", "store", "--security", "tls"})
			  .status,
		  0);
	nsdb_server open_strict({.refuse_anonymous = true});

	const struct {
		const char *why;
		std::vector<std::string> args;
		std::string said;
	} cases[] = {
		{"nothing listens", {"--nsdb", nowhere, "nces"},
		 "cannot reach the NSDB " + nowhere + " (Can't contact LDAP server, -1); is an LDAP "
		 "server listening there? Check the host and port (--nsdb HOST:PORT, or the default "
		 "NSDB: fedfs settings default), then see each step with: fedfs --nsdb " + nowhere +
		 " nsdb check"},
		{"a certificate the stored CAs cannot verify", {"--nsdb", address(strict), "nces"},
		 "the TLS handshake with the NSDB " + address(strict) + " failed, most likely on the "
		 "server's certificate"},
		{"no StartTLS", {"--nsdb", address(plain), "nces"},
		 "the NSDB " + address(plain) + " does not offer StartTLS"},
		{"anonymous binds refused", {"--nsdb", address(open_strict), "nces"},
		 "refused an anonymous bind"},
	};
	const std::string next[] = {
		"nsdb check",
		"settings store --security tls --cafile FILE, and look at it with: openssl s_client "
		"-connect " + address(strict) + " -starttls ldap -CAfile CAFILE",
		"store --security none for this NSDB: fedfs --nsdb " + address(plain) +
			" settings store --security none",
		"give -D BINDDN with -W or -y FILE, or store them for the NSDB: fedfs --nsdb " +
			address(open_strict) + " -D BINDDN -W settings store",
	};
	for (size_t i = 0; i < std::size(cases); ++i) {
		SCOPED_TRACE(cases[i].why);
		tool_result r = run_fedfs(cases[i].args);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(cases[i].said), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(next[i]), std::string::npos) << r.err;
		// The repository's names are never the command's words.
		EXPECT_EQ(r.err.find("cred_"), std::string::npos) << r.err;
	}
	// nsdb check on a server that takes the connection and never answers
	// does not advise to allow anonymous binds.
	silent_listener silent;
	const std::string mute = silent.host() + ":" + std::to_string(silent.port());
	tool_result check = run_fedfs({"--timeout", "1", "--nsdb", mute, "nsdb", "check"});
	EXPECT_EQ(check.status, 1);
	EXPECT_EQ(check.out.find("allow anonymous binds"), std::string::npos) << check.out;
	EXPECT_NE(check.out.find("FAILED  TCP connection: no address of " + silent.host() +
				 " answered on port " + std::to_string(silent.port()) +
				 " (" + silent.host() + ": took the connection but did not answer an "
				 "LDAP request within 1 s) -- the server does not answer"),
		  std::string::npos)
		<< check.out;
	EXPECT_NE(check.out.find("skipped bind: the server could not be reached"), std::string::npos)
		<< check.out;
	EXPECT_EQ(check.out.find("nsdb check"), std::string::npos) << check.out;
}

TEST_F(ToolConnectAdvice, WhatAHostileServerSaysCannotDriveTheTerminal)
{
	// Its refusal of StartTLS would set the terminal's title, wipe the
	// screen, forge a line and send a C1 control.
	ldap_responder hostile(LDAP_PROTOCOL_ERROR,
			       "\x1b]0;owned\x07\x1b[2J\nfedfs: forged\xc2\x9b" "5m\x7f");
	ASSERT_EQ(run_fedfs({"--nsdb", hostile.address(), "settings", "store", "--security", "tls"})
			  .status,
		  0);
	for (const std::vector<std::string> &extra :
	     std::vector<std::vector<std::string>>{{}, {"-v"}, {"--json"}, {"--timeout", "5"}}) {
		std::vector<std::string> args{"--nsdb", hostile.address()};
		args.insert(args.end(), extra.begin(), extra.end());
		args.push_back("nces");
		SCOPED_TRACE(testing::PrintToString(args));
		tool_result r = run_fedfs(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_FALSE(raw_control(r.out + r.err)) << r.err;
		EXPECT_EQ(r.err.find("\nfedfs: forged"), std::string::npos) << r.err;
		if (extra.size() == 1 && extra[0] == "--json") {
			json error = json::parse(r.err)["error"];
			EXPECT_NE(error["message"].get<std::string>().find("\\x1b]0;owned"),
				  std::string::npos)
				<< r.err;
		} else {
			EXPECT_NE(r.err.find("\\x1b]0;owned\\x07\\x1b[2J\\x0afedfs: forged"),
				  std::string::npos)
				<< r.err;
		}
	}
}

} // namespace

namespace {

// An ldaps listener on a port other than 636: StartTLS meeting it is told
// so, with the settings that reach it; ldaps:// stores them.
TEST_F(ToolConnectAdvice, AnLdapsListenerOnAnotherPortIsNamedAndStored)
{
	nsdb_server srv({.tls = true});
	const std::string nsdb = srv.host() + ":" + std::to_string(srv.ldaps_port());
	ASSERT_EQ(run_fedfs({"--nsdb", nsdb, "settings", "store", "--security", "tls", "--cafile",
			     srv.ca_file()})
			  .status,
		  0);
	tool_result starttls = run_fedfs({"--nsdb", nsdb, "nces"});
	EXPECT_EQ(starttls.status, 1);
	EXPECT_NE(starttls.err.find("the NSDB " + nsdb + " speaks TLS from the first byte (ldaps) "
				    "on port " + std::to_string(srv.ldaps_port()) +
				    ", not StartTLS"),
		  std::string::npos)
		<< starttls.err;
	EXPECT_NE(starttls.err.find("store it so: fedfs --nsdb ldaps://" + nsdb + " settings store"),
		  std::string::npos)
		<< starttls.err;
	tool_result asked = run_fedfs({"-H", "ldaps://" + nsdb, "nces"});
	EXPECT_EQ(asked.status, 2);
	EXPECT_NE(asked.err.find("say StartTLS on this port"), std::string::npos) << asked.err;

	json stored = parsed(run_fedfs({"-H", "ldaps://" + nsdb, "--json", "settings", "store"}));
	EXPECT_EQ(stored["tls_mode"], "ldaps");
	EXPECT_EQ(stored["security"], "tls");
	for (const std::string &named : {nsdb, "ldaps://" + nsdb}) {
		tool_result r = run_fedfs({"--nsdb", named, "-v", "nces"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("with ldaps"), std::string::npos) << r.err;
	}
	EXPECT_EQ(parsed(run_fedfs({"--nsdb", nsdb, "--json", "settings", "store", "--tls-mode",
				    "port"}))["tls_mode"],
		  "port");
}

} // namespace
