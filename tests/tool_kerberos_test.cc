// SPDX-License-Identifier: MIT
// The fedfs command and Kerberos: -Y GSSAPI for one command with the
// caller's ticket, an NSDB whose settings name GSSAPI and a keytab, and the
// failures told with what to do; against the throwaway realm's real KDC and
// slapd.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fedfs.h"
#include "tests/support/kerberos_session.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

using json = nlohmann::json;
using args = std::vector<std::string>;

class ToolKerberos : public kerberos_test {
protected:
	void SetUp() override { server().reset(); }

	static args nsdb() { return {"--nsdb", "localhost:" + std::to_string(server().port())}; }

	scoped_repository repository_;
};

TEST_F(ToolKerberos, YGssapiBindsWithTheCallersTicket)
{
	std::remove(process_cache().c_str());
	tool_result none = run_fedfs(nsdb() + args{"-Y", "GSSAPI", "nces"});
	EXPECT_EQ(none.status, 1);
	EXPECT_NE(none.err.find("there is no Kerberos ticket to bind with"), std::string::npos)
		<< none.err;
	EXPECT_NE(none.err.find("run kinit"), std::string::npos) << none.err;

	ASSERT_NO_FATAL_FAILURE(kinit(krb().client_principal, krb().client_keytab));
	// A server without keys of its own says so in its answer: that is its
	// keytab, not the client's missing ticket.
	const std::string away = krb().service_keytab + ".away";
	ASSERT_EQ(std::rename(krb().service_keytab.c_str(), away.c_str()), 0);
	tool_result keyless = run_fedfs(nsdb() + args{"-Y", "GSSAPI", "nces"});
	ASSERT_EQ(std::rename(away.c_str(), krb().service_keytab.c_str()), 0);
	EXPECT_EQ(keyless.status, 1);
	EXPECT_NE(keyless.err.find("the NSDB server has no Kerberos keys of its own for "
				   "ldap/localhost"),
		  std::string::npos)
		<< keyless.err;
	EXPECT_EQ(keyless.err.find("there is no Kerberos ticket"), std::string::npos) << keyless.err;

	// Only the principal's mapped DN may write: without -Y there is no
	// create.
	EXPECT_NE(run_fedfs(nsdb() + args{"fsn", "create", "fs1.example.net:/export/a"}).status, 0);
	tool_result created = run_fedfs(nsdb() + args{"-Y", "gssapi", "--json", "fsn", "create",
						      "fs1.example.net:/export/a"});
	ASSERT_EQ(created.status, 0) << created.err;
	const std::string fsn = parsed(created)["fsn"];
	tool_result deleted = run_fedfs(nsdb() + args{"-Y", "GSSAPI", "fsn", "delete", fsn, "--all"});
	EXPECT_EQ(deleted.status, 0) << deleted.err;
}

TEST_F(ToolKerberos, AStoredKeytabServesEveryCommand)
{
	std::remove(process_cache().c_str());
	tool_result stored = run_fedfs(nsdb() + args{"settings", "store", "--nce", server().nce_dn(),
						     "--sasl-mech", "GSSAPI", "--keytab",
						     krb().client_keytab});
	ASSERT_EQ(stored.status, 0) << stored.err;

	// No -D, no password, no ticket of the caller's: the keytab binds.
	tool_result created =
		run_fedfs(nsdb() + args{"--json", "fsn", "create", "fs1.example.net:/export/a"});
	ASSERT_EQ(created.status, 0) << created.err;
	const std::string fsn = parsed(created)["fsn"];
	tool_result resolved = run_fedfs(nsdb() + args{"--json", "resolve", fsn});
	ASSERT_EQ(resolved.status, 0) << resolved.err;
	EXPECT_EQ(parsed(resolved)["fsls"].size(), 1u);
	tool_result deleted = run_fedfs(nsdb() + args{"fsn", "delete", fsn, "--all"});
	EXPECT_EQ(deleted.status, 0) << deleted.err;

	// A stale service keytab on the server, told with what to do.
	server().kadmin("cpw -randkey ldap/localhost");
	tool_result stale = run_fedfs(nsdb() + args{"fsns"});
	EXPECT_EQ(stale.status, 1);
	EXPECT_NE(stale.err.find("the NSDB server could not accept the Kerberos ticket for "
				 "ldap/localhost"),
		  std::string::npos)
		<< stale.err;
	server().kadmin("ktadd -k " + krb().service_keytab + " ldap/localhost");
}

// The check's steps by name, from its JSON report.
std::map<std::string, json> check_steps(const tool_result &r)
{
	std::map<std::string, json> steps;
	const json doc = json::parse(r.out);
	for (const json &s : doc["steps"])
		steps[s["step"].get<std::string>()] = s;
	return steps;
}

TEST_F(ToolKerberos, NsdbCheckReportsTheKerberosStep)
{
	std::remove(process_cache().c_str());
	const std::string host = "localhost";
	nsdb_info_t info{};
	info.binddn = const_cast<char *>("");
	info.nce = const_cast<char *>(server().nce_dn().c_str());
	info.sectype = const_cast<char *>("FEDFS_SEC_NONE");
	info.certpath = const_cast<char *>("");
	ASSERT_EQ(fedfs_zorb_update(host.c_str(), server().port(), &info), 0);
	nsdb_ext_info_t ext{nullptr, const_cast<char *>("GSSAPI"),
			    const_cast<char *>(krb().client_keytab.c_str()),
			    const_cast<char *>(krb().client_principal.c_str())};
	ASSERT_EQ(fedfs_zorb_ext_update(host.c_str(), server().port(), &ext), 0);

	tool_result passed = run_fedfs(nsdb() + args{"--json", "nsdb", "check", "--write"});
	auto steps = check_steps(passed);
	EXPECT_EQ(steps["kerberos"]["outcome"], "ok") << passed.out << passed.err;
	const std::string detail = steps["kerberos"]["detail"];
	EXPECT_NE(detail.find("with keytab " + krb().client_keytab + " as " +
			      krb().client_principal + ": the KDC gave a ticket for ldap/localhost, "
			      "the GSSAPI bind succeeded with a SASL security layer of "),
		  std::string::npos)
		<< detail;
	EXPECT_NE(detail.find("the server maps it to dn:" + krb().writer_dn), std::string::npos)
		<< detail;
	EXPECT_EQ(steps["anonymous_read"]["outcome"], "skipped");
	EXPECT_EQ(steps["write"]["outcome"], "ok") << steps["write"];

	// A stale service keytab on the server: the step fails with what to do.
	server().kadmin("cpw -randkey ldap/localhost");
	tool_result failed = run_fedfs(nsdb() + args{"--json", "nsdb", "check"});
	EXPECT_EQ(failed.status, 1);
	steps = check_steps(failed);
	EXPECT_EQ(steps["kerberos"]["outcome"], "failed") << failed.out;
	EXPECT_NE(steps["kerberos"]["detail"].get<std::string>().find(
			  "could not accept the Kerberos ticket for ldap/localhost"),
		  std::string::npos)
		<< steps["kerberos"];
	EXPECT_NE(steps["kerberos"]["advice"].get<std::string>().find(
			  "ktadd -k KEYTAB ldap/localhost"),
		  std::string::npos)
		<< steps["kerberos"];
	EXPECT_EQ(steps["bind"]["outcome"], "skipped");
	server().kadmin("ktadd -k " + krb().service_keytab + " ldap/localhost");
}

TEST_F(ToolKerberos, UsageErrors)
{
	struct usage {
		args given;
		std::string message;
	};
	const usage cases[] = {
		{{"-Y", "DIGEST-MD5", "nces"}, "-Y DIGEST-MD5: the SASL mechanisms are GSSAPI (Kerberos) and, over a local socket (-H ldapi://), EXTERNAL"},
		{{"-Y", "GSSAPI", "-D", "cn=admin,o=fedfs", "-y", "/dev/null", "nces"},
		 "-Y GSSAPI binds without a password, -D, -W and -y with one: choose one"},
	};
	for (const usage &c : cases) {
		tool_result r = run_fedfs(nsdb() + c.given);
		EXPECT_EQ(r.status, 2) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

} // namespace
} // namespace fedfs::test
