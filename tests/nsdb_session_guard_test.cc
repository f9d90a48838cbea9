// SPDX-License-Identifier: MIT
// What every NSDB session the library opens holds to, whatever the process's
// LDAP configuration says: no referral is followed, a TLS NSDB's
// certificate is always verified against the stored CA file (an absolute
// path).  This program runs with LDAPTLS_REQCERT=never in its environment
// and an ldaprc saying TLS_REQCERT never in its current directory, both read
// by libldap before the first test.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "tests/support/log_capture.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

// The hostile configuration, in place before main() calls libldap.
struct hostile_ldap_configuration {
	hostile_ldap_configuration()
	{
		char tmpl[] = "/tmp/fedfs-guard-XXXXXX";
		if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
			std::abort();
		dir = tmpl;
		std::ofstream(dir + "/ldaprc") << "TLS_REQCERT never\n";
		setenv("LDAPTLS_REQCERT", "never", 1);
	}
	~hostile_ldap_configuration() { std::filesystem::remove_all(dir); }
	std::string dir;
} hostile;

const char fsn[] = "8f3b1c52-1d6a-11ee-9a6b-0242ac120002";
const char real_fsl[] = "8f3b1c52-1d6a-11ee-9a6b-0242ac120003";
const char forged_fsl[] = "8f3b1c52-1d6a-11ee-9a6b-0242ac120004";

int store_tls(const nsdb_server &srv, const std::string &certpath)
{
	std::string sectype = "FEDFS_SEC_TLS", binddn, nce;
	nsdb_info_t info{binddn.data(), nullptr, nce.data(),
			 certpath.empty() ? nullptr : const_cast<char *>(certpath.c_str()),
			 sectype.data()};
	return fedfs_zorb_update(srv.host().c_str(), srv.port(), &info);
}

class SessionGuard : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The plain server the referral names holds a forged location for
		// the FSN; anything reaching it would resolve to "forged.invalid".
		plain_ = &nsdb_server::shared();
		plain_->reset();
		plain_->load_ldif(fsn_ldif(plain_->nce_dn(), fsn) +
				  fsl_ldif(plain_->nce_dn(), fsn, forged_fsl,
					   "fedfsFslHost: forged.invalid\n" +
						   nfs_path_line("/forged")));
		tls_ = new nsdb_server({.tls = true});
		other_ca_ = new nsdb_server({.tls = true});
	}
	static void TearDownTestSuite()
	{
		delete tls_;
		delete other_ca_;
		plain_->reset();
	}
	void SetUp() override
	{
		empty_result_caches();
		tls_->reset();
	}

	void TearDown() override
	{
		// ldapdelete -r passes over a referral entry.
		if (std::exchange(planted_, false))
			tls_->load_ldif("dn: " + referral_dn() +
					"\ncontrol: 2.16.840.1.113730.3.4.2\nchangetype: delete\n\n");
	}

	static std::string referral_dn() { return "ou=elsewhere," + tls_->nce_dn(); }

	// A referral entry below the NCE of the TLS NSDB, naming the plain one.
	static void plant_referral()
	{
		const nsdb_server &p = *plain_;
		planted_ = true;
		tls_->load_ldif(fsn_ldif(tls_->nce_dn(), fsn) +
				"dn: " + referral_dn() +
				"\ncontrol: 2.16.840.1.113730.3.4.2\nchangetype: add\n"
				"objectClass: referral\nobjectClass: extensibleObject\n"
				"ou: elsewhere\nref: ldap://" +
				p.host() + ":" + std::to_string(p.port()) + "/" + p.nce_dn() + "\n\n");
	}

	static inline bool planted_ = false;
	static inline nsdb_server *plain_ = nullptr;
	static inline nsdb_server *tls_ = nullptr;
	static inline nsdb_server *other_ca_ = nullptr;
	scoped_repository repo_;
	log_capture logs_;
};

// --- referrals --------------------------------------------------------------------

TEST_F(SessionGuard, AReferralBelowTheNceIsAFailureNeverAnAnswer)
{
	const nsdb_server &srv = *tls_;
	ASSERT_EQ(store_tls(srv, srv.ca_file()), 0);
	plant_referral();
	const std::string refused = "the NSDB answered with a referral to ldap://" +
				    plain_->host() + ":" + std::to_string(plain_->port());

	nsdb_entry **found = nullptr;
	EXPECT_EQ(nsdb_lookup(srv.host().c_str(), srv.port(), fsn, 0, &found), 0);
	EXPECT_EQ(found, nullptr);
	EXPECT_TRUE(logs_.contains("nsdb_lookup: " + refused)) << logs_.lines().size();

	// The library's own session, and a caller's session that follows
	// referrals (libldap's default): refused on both.
	LDAP *own = nullptr;
	ASSERT_EQ(nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &own), 0);
	unique_ldap own_session(own);
	LDAP *raw = nullptr;
	ASSERT_EQ(ldap_initialize(&raw, srv.uri().c_str()), LDAP_SUCCESS);
	unique_ldap callers(raw);
	int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, is_server = 0;
	ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
	ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, srv.ca_file().c_str());
	ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
	ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &is_server);
	ASSERT_EQ(ldap_start_tls_s(raw, nullptr, nullptr), LDAP_SUCCESS);
	ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
	for (LDAP *ld : {own_session.get(), callers.get()}) {
		int count = -1;
		found = nullptr;
		EXPECT_EQ(nsdb_lookup_ext(ld, nullptr, fsn, 0, &count, &found), LDAP_REFERRAL);
		EXPECT_EQ(count, 0);
		EXPECT_EQ(found, nullptr);
		char **fsns = nullptr;
		EXPECT_EQ(list_fsns_ext(ld, srv.nce_dn().c_str(), &count, &fsns), LDAP_REFERRAL);
		EXPECT_EQ(fsns, nullptr);
	}
	char **fsns = nullptr;
	EXPECT_EQ(list_fsns(srv.host().c_str(), srv.port(), srv.nce_dn().c_str(), &fsns), -1);
	EXPECT_TRUE(logs_.contains("list_fsns: " + refused));
	EXPECT_TRUE(nsdb::lookup_cache_contents().empty());

	// The command says so and fails.
	tool_result r = run_fedfs({"--nsdb", srv.host() + ":" + std::to_string(srv.port()),
				   "resolve", fsn});
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(r.out.find("forged"), std::string::npos);
	EXPECT_NE(r.err.find("referral"), std::string::npos) << r.err;
}

TEST_F(SessionGuard, AnNsdbWithoutReferralsStillAnswers)
{
	const nsdb_server &srv = *tls_;
	ASSERT_EQ(store_tls(srv, srv.ca_file()), 0);
	tls_->load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
			fsl_ldif(srv.nce_dn(), fsn, real_fsl,
				 "fedfsFslHost: real.example\n" + nfs_path_line("/real")));
	nsdb_entry **found = nullptr;
	ASSERT_EQ(nsdb_lookup(srv.host().c_str(), srv.port(), fsn, 0, &found), 1);
	EXPECT_STREQ(found[0]->host, "real.example");
	nsdb_free(1, found);
}

// --- verification -------------------------------------------------------------------

TEST_F(SessionGuard, TheCertificateIsVerifiedWhateverTheConfigurationSays)
{
	const nsdb_server &srv = *tls_;
	// Its own CA verifies it.  The session handed out demands a verified
	// certificate, follows no referral and has its time limits.
	ASSERT_EQ(store_tls(srv, srv.ca_file()), 0);
	LDAP *ld = nullptr;
	ASSERT_EQ(nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(ldap_tls_inplace(ld), 1);
	int require = -1, referrals = -1, time_limit = 0;
	ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
	ldap_get_option(ld, LDAP_OPT_REFERRALS, &referrals);
	ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &time_limit);
	EXPECT_EQ(require, LDAP_OPT_X_TLS_DEMAND);
	EXPECT_EQ(referrals, 0);
	EXPECT_GT(time_limit, 0);
	for (int option : {LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT}) {
		struct timeval *tv = nullptr;
		ldap_get_option(ld, option, &tv);
		EXPECT_NE(tv, nullptr) << option;
		ldap_memfree(tv);
	}
	ldap_unbind_ext_s(ld, nullptr, nullptr);

	// Another NSDB's CA, or none, does not, though TLS_REQCERT says never.
	for (const std::string &ca : {other_ca_->ca_file(), std::string()}) {
		SCOPED_TRACE(ca);
		logs_.clear();
		ASSERT_EQ(store_tls(srv, ca), 0);
		ld = reinterpret_cast<LDAP *>(0x1);
		EXPECT_NE(nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld), 0);
		EXPECT_EQ(ld, nullptr);
		EXPECT_TRUE(logs_.contains("nsdb_connect: ldap_start_tls_s() failed: "));
	}
	// The command names the likely cause and what to do.
	tool_result r = run_fedfs({"--nsdb", srv.host() + ":" + std::to_string(srv.port()), "nces"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("the certificate must be signed by"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("--cafile"), std::string::npos) << r.err;
}

TEST_F(SessionGuard, AServerWithoutStartTlsIsNamedSo)
{
	const nsdb_server &srv = *plain_;
	ASSERT_EQ(store_tls(srv, tls_->ca_file()), 0);
	LDAP *ld = nullptr;
	EXPECT_EQ(nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld),
		  LDAP_PROTOCOL_ERROR);
	// libldap's text follows the message, at its priority.
	const std::vector<log_line> expected{
		{LOG_ERR, std::string("nsdb_connect: ldap_start_tls_s() failed: ") +
				  ldap_err2string(LDAP_PROTOCOL_ERROR) + "\n"},
		{LOG_ERR, "nsdb_connect: diagnostic: unsupported extended operation\n"}};
	EXPECT_EQ(logs_.lines(), expected);
	tool_result r = run_fedfs({"--nsdb", srv.host() + ":" + std::to_string(srv.port()), "nces"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("does not offer StartTLS"), std::string::npos) << r.err;
}

TEST_F(SessionGuard, ARelativeCaFileIsRefusedAndTheCommandStoresAnAbsoluteOne)
{
	const nsdb_server &srv = *tls_;
	// The right CA lies in the current directory under a relative name.
	std::filesystem::copy_file(srv.ca_file(), hostile.dir + "/ca.pem",
				   std::filesystem::copy_options::overwrite_existing);
	ASSERT_EQ(store_tls(srv, "ca.pem"), 0);
	LDAP *ld = reinterpret_cast<LDAP *>(0x1);
	EXPECT_NE(nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld), 0);
	EXPECT_EQ(ld, nullptr);
	const std::vector<log_line> refused{
		{LOG_ERR, "nsdb_connect: the stored CA certificate file \"ca.pem\" is not an "
			  "absolute path; store it again with its full path\n"}};
	EXPECT_EQ(logs_.lines(), refused);

	const std::string nsdb = srv.host() + ":" + std::to_string(srv.port());
	tool_result stored = run_fedfs({"--nsdb", nsdb, "settings", "store", "--security", "tls",
					"--cafile", "ca.pem"});
	ASSERT_EQ(stored.status, 0) << stored.err;
	nsdb_info_t *info = fedfs_zorb_lookup(srv.host().c_str(), srv.port(), 0);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(std::string(info->certpath),
		  std::filesystem::canonical(hostile.dir + "/ca.pem").string());
	fedfs_zorb_lookup_free(info);
	EXPECT_EQ(run_fedfs({"--nsdb", nsdb, "nces"}).status, 0);
}

// --- settings that cannot be read ------------------------------------------------

TEST_F(SessionGuard, SettingsThatCannotBeReadEndTheConnection)
{
	// The repository file is there but is no database: its settings might
	// say TLS, so nothing goes out as plain LDAP.
	const nsdb_server &srv = *plain_;
	{
		std::ofstream junk(repo_.path(), std::ios::trunc);
		junk << std::string(4096, 'x');
	}
	LDAP *ld = reinterpret_cast<LDAP *>(0x1);
	int rc = nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld);
	EXPECT_EQ(rc, LDAP_LOCAL_ERROR);
	EXPECT_EQ(ld, nullptr);
	bool logged = false;
	for (const auto &l : logs_.lines())
		logged = logged || (l.priority == LOG_ERR &&
				    l.text.starts_with("nsdb_connect: the stored settings of " +
						       srv.host() + ":" + std::to_string(srv.port()) +
						       " cannot be read ("));
	EXPECT_TRUE(logged);
	nce_entry **nces = nullptr;
	EXPECT_EQ(list_nces(srv.host().c_str(), srv.port(), &nces), -1);
	EXPECT_EQ(nces, nullptr);
	EXPECT_TRUE(nsdb::nce_cache_contents().empty());

	// No repository file at all is nothing stored: plain LDAP.
	std::filesystem::remove(repo_.path());
	std::filesystem::remove_all(repo_.dir() + "/missing");
	setenv("FEDFS_REPOSITORY", (repo_.dir() + "/missing/dir/repository.db").c_str(), 1);
	chmod(repo_.dir().c_str(), 0500);
	ld = nullptr;
	rc = nsdb_connect_ext(srv.host().c_str(), srv.port(), nullptr, nullptr, &ld);
	chmod(repo_.dir().c_str(), 0700);
	setenv("FEDFS_REPOSITORY", repo_.path().c_str(), 1);
	// (A read creates nothing, not even as root.)
	EXPECT_EQ(rc, 0);
	nsdb::unique_ldap owned(ld);
}

} // namespace
} // namespace fedfs::test
