// SPDX-License-Identifier: MIT
// Small helpers of the tests that bind with GSSAPI to the throwaway realm's
// slapd.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nsdb/ldap_handles.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {

// The base of a test program's suite that binds with GSSAPI: one Kerberos
// NSDB and a temporary directory for the program, and for each test the
// realm's profile and a ticket cache of the process's own (a file in that
// directory, so a developer's cache is never touched; empty until a test
// runs kinit).  The library's kept credentials are dropped around the
// suite.
class kerberos_test : public ::testing::Test {
protected:
	static void SetUpTestSuite();
	static void TearDownTestSuite();

	static nsdb_server &server() { return *server_; }
	static const nsdb_kerberos &krb() { return server_->kerberos(); }
	static const temp_dir &dir() { return *dir_; }
	static std::string process_cache() { return dir_->file("process.ccache"); }
	// A new principal with its keys in a keytab of its own; the keytab.
	static std::string make_principal(const std::string &name);
	// Tickets of principal from keytab in the process's own cache.
	static void kinit(const std::string &principal, const std::string &keytab);

	scoped_env config_{"KRB5_CONFIG", krb().krb5_config};
	scoped_env cache_{"KRB5CCNAME", "FILE:" + process_cache()};
	scoped_env client_keytab_{"KRB5_CLIENT_KTNAME", std::nullopt};

private:
	static nsdb_server *server_;
	static temp_dir *dir_;
};

// An LDAP v3 session to uri, not yet bound, that names the server as the
// URI does (SASL_NOCANON).
nsdb::unique_ldap kerberos_session(const std::string &uri);

// The who-am-I answer of the session ("dn:..."); "" on failure.
std::string whoami(LDAP *ld);

// The session's diagnostic message.
std::string diagnostic(LDAP *ld);

// The bytes of a file ("" when it cannot be read).
std::string file_bytes(const std::string &path);

// How many ticket-granting tickets the realm's KDC has issued to principal
// (its name without the realm) so far, from the KDC's log.
int tickets_issued(const nsdb_kerberos &krb, const std::string &principal);

// Writes to path a copy of the realm's profile whose KDC is at a port
// where nothing listens, and returns path.
std::string unreachable_kdc_config(const nsdb_kerberos &krb, const std::string &path);

} // namespace fedfs::test
