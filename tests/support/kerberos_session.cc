// SPDX-License-Identifier: MIT
#include "tests/support/kerberos_session.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "nsdb/gssapi_session.h"
#include "tests/support/run_command.h"

namespace fedfs::test {

nsdb_server *kerberos_test::server_ = nullptr;
temp_dir *kerberos_test::dir_ = nullptr;

void kerberos_test::SetUpTestSuite()
{
	server_ = new nsdb_server({.kerberos = true});
	dir_ = new temp_dir();
	nsdb::forget_gssapi_credentials();
}

void kerberos_test::TearDownTestSuite()
{
	nsdb::forget_gssapi_credentials();
	delete dir_;
	delete server_;
	dir_ = nullptr;
	server_ = nullptr;
}

std::string kerberos_test::make_principal(const std::string &name)
{
	const std::string keytab = dir_->file(name + ".keytab");
	server_->kadmin("addprinc -randkey " + name);
	server_->kadmin("ktadd -k " + keytab + " " + name);
	return keytab;
}

void kerberos_test::kinit(const std::string &principal, const std::string &keytab)
{
	command_result r = run_command({"env", "KRB5_CONFIG=" + server_->kerberos().krb5_config,
					"KRB5CCNAME=FILE:" + process_cache(), "kinit", "-k", "-t",
					keytab, principal});
	ASSERT_EQ(r.status, 0) << r.output;
}

nsdb::unique_ldap kerberos_session(const std::string &uri)
{
	LDAP *ld = nullptr;
	EXPECT_EQ(ldap_initialize(&ld, uri.c_str()), LDAP_SUCCESS);
	int version = LDAP_VERSION3;
	ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
	ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
	return nsdb::unique_ldap(ld);
}

std::string whoami(LDAP *ld)
{
	berval *id = nullptr;
	EXPECT_EQ(ldap_whoami_s(ld, &id, nullptr, nullptr), LDAP_SUCCESS);
	std::string out = id != nullptr ? std::string(id->bv_val, id->bv_len) : "";
	ber_bvfree(id);
	return out;
}

std::string diagnostic(LDAP *ld)
{
	char *text = nullptr;
	ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
	std::string out = text != nullptr ? text : "";
	ldap_memfree(text);
	return out;
}

std::string file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

int tickets_issued(const nsdb_kerberos &krb, const std::string &principal)
{
	const std::string profile = krb.kdc_profile;
	std::istringstream log(file_bytes(profile.substr(0, profile.rfind('/')) + "/kdc.log"));
	const std::string issued = ", " + principal + "@" + krb.realm + " for krbtgt/";
	int count = 0;
	for (std::string line; std::getline(log, line);)
		count += line.find("AS_REQ") != std::string::npos &&
			 line.find("ISSUE:") != std::string::npos &&
			 line.find(issued) != std::string::npos;
	return count;
}

std::string unreachable_kdc_config(const nsdb_kerberos &krb, const std::string &path)
{
	std::string text = file_bytes(krb.krb5_config);
	const std::string kdc = "kdc = 127.0.0.1:" + std::to_string(krb.kdc_port);
	const size_t at = text.find(kdc);
	EXPECT_NE(at, std::string::npos) << krb.krb5_config << " names no KDC at " << kdc;
	if (at != std::string::npos)
		text.replace(at, kdc.size(), "kdc = 127.0.0.1:1");
	std::ofstream(path) << text;
	return path;
}

} // namespace fedfs::test
