// SPDX-License-Identifier: MIT
// The allocation sweep over the NSDB connection and queries, against the
// real test NSDB: each of the call's allocations fails in turn (its own,
// and libldap's, liblber's and SASL's on its behalf).  A call hands out
// exactly what the server holds or nothing (out-parameters as they were),
// with the result its contract gives for the failure; the caches hold a
// complete copy or nothing; no session is left open.
#include <fedfs.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/time.h>

#include <gtest/gtest.h>

#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "nsdb/unreachable_servers.h"
#include "tests/faults/sweep.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using sweep::run;
using sweep::scenario;
using sweep::untouched;

const std::string fsn = "6f1c4e2a-1b2c-11ef-9b1d-000000000a01";
const std::string fsl1 = "6f1c4e2a-1b2c-11ef-9b1d-000000000b01";
const std::string fsl2 = "6f1c4e2a-1b2c-11ef-9b1d-000000000b02";
const struct timeval no_limit{-1, -1};

std::optional<std::vector<fsl_value>> cached_fsls(const nsdb_server &srv)
{
	nsdb_entry **out = nullptr;
	int n = nsdb::nsdb_lookup_cache(srv.host().c_str(), srv.port(), fsn.c_str(), &out);
	if (n <= 0)
		return std::nullopt;
	auto v = fsl_values(n, out);
	nsdb_free(n, out);
	return v;
}

std::optional<std::vector<nce_value>> cached_nces(const nsdb_server &srv)
{
	nce_entry **out = nullptr;
	int n = nsdb::list_nces_cache(srv.host().c_str(), srv.port(), &out);
	if (n <= 0)
		return std::nullopt;
	auto v = nce_values(n, out);
	free_nces(n, out);
	return v;
}

// An LDAP session the library handed out can be used.
bool usable(LDAP *ld)
{
	LDAPMessage *res = nullptr;
	const char *attrs[] = {"namingContexts", nullptr};
	int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
				   const_cast<char **>(attrs), 0, nullptr, nullptr, nullptr, 0, &res);
	ldap_msgfree(res);
	return rc == LDAP_SUCCESS;
}

void close_session(run &r, LDAP *&ld)
{
	r.quietly([&] {
		if (ld != nullptr)
			ldap_unbind_ext_s(ld, nullptr, nullptr);
		ld = nullptr;
	});
}

class NsdbSweep : public ::testing::Test {
protected:
	void SetUp() override
	{
		empty_result_caches();
		srv.load_ldif(fsn_ldif(srv.nce_dn(), fsn) +
			      fsl_ldif(srv.nce_dn(), fsn, fsl1,
				       "fedfsNfsURI: nfs://server1//export/one\n"
				       "fedfsAnnotation: \"key\" = \"value\"\n") +
			      fsl_ldif(srv.nce_dn(), fsn, fsl2,
				       "fedfsFslHost: server2\n" + nfs_path_line("/export/two")));
		fsls = {{"server1", "/export/one", fsl1, {}, "\"key\" = \"value\""},
			{"server2", "/export/two", fsl2, {}, {}}};
		nces = {{srv.suffix(), "ou=fedfs", srv.nce_dn()}};
	}
	void TearDown() override
	{
		empty_result_caches();
		srv.reset();
	}

	std::function<void()> open_fresh(bool flush)
	{
		return [this, flush] {
			if (flush)
				empty_result_caches();
			if (session != nullptr)
				ldap_unbind_ext_s(session, nullptr, nullptr);
			session = nsdb_connect(srv.host().c_str(), srv.port(), nullptr, nullptr);
		};
	}

	// The caches hold a complete copy of what the server holds, or nothing
	// (or, when must_hold, the copy).
	void expect_caches(run &r, bool fsls_must_be_cached = false)
	{
		auto f = cached_fsls(srv);
		r.expect(!f ? !fsls_must_be_cached : *f == fsls,
			 f ? "the lookup cache holds other records" : "the lookup cache lost its entry");
		auto n = cached_nces(srv);
		r.expect(!n || *n == nces, "the NCE cache holds other records");
	}

	// The connection scenarios.
	scenario connect_scenario(const char *name, std::string host, int port,
				  std::string secret);
	scenario ext_connect_scenario();

	// The query scenarios, one builder each; the plain forms give the
	// count, 0 for a query that failed after the session was open, -1 when
	// none could be opened.
	scenario plain_nces_scenario();
	scenario ext_nces_scenario();
	scenario plain_lookup_scenario(const char *name, std::function<void()> prepare,
				       std::function<void(run &)> kept);
	scenario ext_lookup_scenario(const char *name, int loctype, std::function<void()> prepare,
				     std::function<void(run &)> kept);
	scenario plain_fsns_scenario();
	scenario ext_fsns_scenario();

	// Checked and emptied inside the window: a cache entry is no leak.
	// kept_caches: they may hold the copy; cached_fsls: the lookup cache
	// must still hold it.
	std::function<void(run &)> kept_caches(bool fsls_must_be_cached)
	{
		return [this, fsls_must_be_cached](run &r) {
			expect_caches(r, fsls_must_be_cached);
			empty_result_caches();
		};
	}
	// An empty cache but for the resolution of fsn.
	void warm_cache()
	{
		empty_result_caches();
		nsdb_entry **out = nullptr;
		int n = nsdb_lookup(srv.host().c_str(), srv.port(), fsn.c_str(), 0, &out);
		if (n > 0)
			nsdb_free(n, out);
	}

	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
	std::vector<fsl_value> fsls;
	std::vector<nce_value> nces;
	LDAP *session = nullptr;
};

// nsdb_connect to host:port: a usable session, or NULL once the failure
// was reached.  secret: the password the connection binds with, if any.
scenario NsdbSweep::connect_scenario(const char *name, std::string host, int port,
				     std::string secret)
{
	return {.name = name,
		.call =
			[host, port](run &r) {
				LDAP *ld = nsdb_connect(host.c_str(), port, nullptr, nullptr);
				r.quietly([&] {
					if (ld == nullptr)
						r.expect(r.reached(), "no session without a failing allocation");
					else
						r.expect(usable(ld), "the session handed out is not usable");
				});
				close_session(r, ld);
			},
		.secret = std::move(secret)};
}

scenario NsdbSweep::ext_connect_scenario()
{
	return {.name = "nsdb_connect_ext with the caller's credentials",
		.call =
			[host = srv.host(), port = srv.port(), admin = srv.admin_dn(),
			 password = srv.admin_password()](run &r) {
				LDAP *ld = untouched<LDAP *>();
				int rc = nsdb_connect_ext(host.c_str(), port, admin.c_str(),
							  password.c_str(), &ld);
				r.quietly([&] {
					if (rc != 0) {
						// The result of the failed bind: the SASL bind's.
						r.expect(r.reached(), "failed without a failing allocation");
						r.expect(ld == nullptr, "no NULL session stored on failure");
						ld = nullptr;
					} else {
						r.expect(ld != nullptr && usable(ld), "the session is not usable");
					}
				});
				close_session(r, ld);
			},
		.secret = srv.admin_password()};
}

TEST_F(NsdbSweep, Connections)
{
	sweep::sweep_all({
		connect_scenario("nsdb_connect", srv.host(), srv.port(), {}),
		ext_connect_scenario(),
	});
}

TEST_F(NsdbSweep, StoredCredentials)
{
	// A server that refuses anonymous binds: the stored credentials make
	// the second attempt.
	nsdb_server strict({.refuse_anonymous = true});
	std::string password = strict.admin_password();
	nsdb_info_t info{const_cast<char *>(strict.admin_dn().c_str()), password.data(),
			 const_cast<char *>(strict.nce_dn().c_str()), nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update(strict.host().c_str(), strict.port(), &info), 0);
	sweep::sweep_all({
		connect_scenario("nsdb_connect with the stored credentials", strict.host(),
				 strict.port(), password),
	});
}

TEST_F(NsdbSweep, StaggeredConnections)
{
	// An NSDB whose own host refuses and whose replica is the live
	// server: every allocation of the race, the refused attempt's closing
	// and the winner's naming.
	const int own = refusing_port();
	std::string binddn, nce, live = srv.host() + ":" + std::to_string(srv.port());
	nsdb_info_t info{binddn.data(), nullptr, nce.data(), nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update("127.0.0.1", own, &info), 0);
	char *replicas[] = {live.data(), nullptr};
	nsdb_ext_info_t ext{replicas, nullptr, nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_ext_update("127.0.0.1", own, &ext), 0);
	sweep::sweep_all({
		connect_scenario("nsdb_connect across the servers of a replicated NSDB",
				 "127.0.0.1", own, {}),
	});
	fedfs::nsdb::forget_all_unreachable();
}

scenario NsdbSweep::plain_nces_scenario()
{
	return {.name = "list_nces", .prepare = [this] { empty_result_caches(); },
		.call =
			[this, host = srv.host(), port = srv.port()](run &r) {
				nce_entry **out = untouched<nce_entry **>();
				int n = list_nces(host.c_str(), port, &out);
				bool handed_out = out != untouched<nce_entry **>();
				r.quietly([&] {
					// A failed search under the naming context passes
					// it over: 0 NCEs, an empty array handed out.
					if (n == 1)
						r.expect(handed_out && nce_values(n, out) == nces,
							 "wrong NCEs");
					else
						r.expect(r.reached() &&
								 (n == 0 || (n == -1 && !handed_out)),
							 "returned " + std::to_string(n));
				});
				if (handed_out)
					free_nces(n > 0 ? n : 0, out);
			},
		.release_kept = kept_caches(false)};
}

scenario NsdbSweep::ext_nces_scenario()
{
	return {.name = "list_nces_ext", .prepare = open_fresh(true),
		.call =
			[this](run &r) {
				nce_entry **out = untouched<nce_entry **>();
				int count = -7;
				int rc = list_nces_ext(session, &count, &out);
				bool handed_out = out != untouched<nce_entry **>();
				r.quietly([&] {
					r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
					if (rc == 0)
						r.expect(handed_out && count == 1 &&
								 nce_values(count, out) == nces,
							 "wrong NCEs");
					else if (handed_out)
						// A search under a naming context failed: the
						// NCEs of the others (here none) come with its
						// code.
						r.expect(count == 0, "NCEs handed out with " +
									     std::to_string(rc));
					else
						r.expect(count == -7, "the count was written");
				});
				if (handed_out)
					free_nces(count, out);
				close_session(r, session);
			},
		.release_kept = kept_caches(false)};
}

scenario NsdbSweep::plain_lookup_scenario(const char *name, std::function<void()> prepare,
					  std::function<void(run &)> kept)
{
	return {.name = name, .prepare = std::move(prepare),
		.call =
			[this, host = srv.host(), port = srv.port()](run &r) {
				nsdb_entry **out = untouched<nsdb_entry **>();
				int n = nsdb_lookup(host.c_str(), port, fsn.c_str(), 0, &out);
				r.quietly([&] {
					if (n == 2)
						r.expect(fsl_values(n, out) == fsls,
							 "wrong FSLs handed out");
					else
						r.expect(r.reached() && (n == 0 || n == -1) &&
								 out == untouched<nsdb_entry **>(),
							 "returned " + std::to_string(n) + " records");
				});
				if (n > 0)
					nsdb_free(n, out);
			},
		.release_kept = std::move(kept)};
}

scenario NsdbSweep::ext_lookup_scenario(const char *name, int loctype,
					std::function<void()> prepare,
					std::function<void(run &)> kept)
{
	return {.name = name, .prepare = std::move(prepare),
		.call =
			[this, loctype](run &r) {
				nsdb_entry **out = untouched<nsdb_entry **>();
				int count = -7;
				int rc = nsdb_lookup_ext(session, &no_limit, fsn.c_str(), loctype,
							 &count, &out);
				r.quietly([&] {
					r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
					if (rc == 0 && out != untouched<nsdb_entry **>())
						r.expect(count == 2 && fsl_values(count, out) == fsls,
							 "wrong FSLs handed out");
					else if (rc == 0)
						r.fail("success without records: the failure reported as none found");
					else
						r.expect(count == 0 && out == untouched<nsdb_entry **>(),
							 "something handed out with " + std::to_string(rc));
				});
				if (rc == 0 && out != untouched<nsdb_entry **>())
					nsdb_free(count, out);
				close_session(r, session);
			},
		.release_kept = std::move(kept)};
}

scenario NsdbSweep::plain_fsns_scenario()
{
	return {.name = "list_fsns",
		.call = [host = srv.host(), port = srv.port(), base = srv.nce_dn()](run &r) {
			char **out = untouched<char **>();
			int n = list_fsns(host.c_str(), port, base.c_str(), &out);
			r.quietly([&] {
				if (n == 1)
					r.expect(out[0] == fsn && out[1] == nullptr, "wrong FSN list");
				else
					r.expect(r.reached() && n == -1 &&
							 (out == nullptr || out == untouched<char **>()),
						 "returned " + std::to_string(n));
			});
			if (n > 0)
				free_fsns(n, out);
		}};
}

scenario NsdbSweep::ext_fsns_scenario()
{
	return {.name = "list_fsns_ext", .prepare = open_fresh(false),
		.call = [this, base = srv.nce_dn()](run &r) {
			char **out = untouched<char **>();
			int count = -7;
			int rc = list_fsns_ext(session, base.c_str(), &count, &out);
			r.quietly([&] {
				r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
				if (rc == 0)
					r.expect(count == 1 && out[0] == fsn && out[1] == nullptr,
						 "wrong FSN list");
				else
					r.expect(count == 0 && out == untouched<char **>(),
						 "something handed out with " + std::to_string(rc));
			});
			if (rc == 0)
				free_fsns(count, out);
			close_session(r, session);
		}};
}

TEST_F(NsdbSweep, Queries)
{
	auto emptied = [this] { empty_result_caches(); };
	auto warmed = [this] { warm_cache(); };
	// An earlier plain call has left its session kept.
	auto listed = [this] {
		empty_result_caches();
		char **out = nullptr;
		int n = list_fsns(srv.host().c_str(), srv.port(), srv.nce_dn().c_str(), &out);
		free_fsns(n, out);
	};
	auto warmed_session = [this] {
		warm_cache();
		open_fresh(false)();
	};
	sweep::sweep_all({
		plain_nces_scenario(),
		ext_nces_scenario(),
		plain_lookup_scenario("nsdb_lookup", emptied, kept_caches(false)),
		plain_lookup_scenario("nsdb_lookup answered by the cache", warmed,
				      kept_caches(true)),
		plain_lookup_scenario("nsdb_lookup on a session kept from a listing", listed,
				      kept_caches(false)),
		ext_lookup_scenario("nsdb_lookup_ext", 0, open_fresh(true), kept_caches(false)),
		ext_lookup_scenario("nsdb_lookup_ext of NFS locations", 1, open_fresh(true),
				    kept_caches(false)),
		ext_lookup_scenario("nsdb_lookup_ext answered by the cache", 0, warmed_session,
				    kept_caches(true)),
		plain_fsns_scenario(),
		ext_fsns_scenario(),
	});
}

} // namespace
} // namespace fedfs::test
