// SPDX-License-Identifier: MIT
// The allocation sweep over the NSDB updates, against the real test NSDB:
// each of the call's allocations fails in turn (its own, and libldap's,
// liblber's and SASL's on its behalf).  An update returns success or the
// result its contract gives for the failure; a generated FSL UUID, once
// written into the caller's record, is well formed and goes with the
// record; what a successful update changed is on the server and no longer
// answered from the lookup cache.
//
// Every run starts from the same world: nothing below the NCE but what the
// scenario seeds, new UUIDs, and a stale record cached for the FSN, which
// the update must flush.
#include <fedfs.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "tests/faults/sweep.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using sweep::run;
using sweep::scenario;

const struct timeval no_limit{-1, -1};

bool well_formed_uuid(const char *s)
{
	if (s == nullptr || std::strlen(s) != 36)
		return false;
	for (int i = 0; i < 36; ++i) {
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
			return false;
	}
	return true;
}

std::string new_uuid()
{
	unique_cstr u(nsdb_gen_uuid());
	if (!u)
		throw std::runtime_error("no UUID");
	return u.get();
}

// The test's own session as the server's admin, for seeding and checking
// entries outside the calls.  Each sweep child opens its own: one inherited
// from another process is not ours to use.
class admin_session {
public:
	explicit admin_session(const nsdb_server &srv) : srv_(srv) {}

	bool exists(const std::string &dn)
	{
		LDAPMessage *res = nullptr;
		const char *attrs[] = {"1.1", nullptr};
		int rc = ldap_search_ext_s(get(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
					   const_cast<char **>(attrs), 0, nullptr, nullptr, nullptr,
					   0, &res);
		ldap_msgfree(res);
		if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
			throw std::runtime_error("search of " + dn + ": " + ldap_err2string(rc));
		return rc == LDAP_SUCCESS;
	}

	void add(const std::string &dn, LDAPMod **attrs)
	{
		if (attrs == nullptr)
			throw std::runtime_error("no attributes for " + dn);
		int rc = ldap_add_ext_s(get(), dn.c_str(), attrs, nullptr, nullptr);
		nsdb_free_attrs(attrs);
		if (rc != LDAP_SUCCESS)
			throw std::runtime_error("add of " + dn + ": " + ldap_err2string(rc));
	}

	// Deletes every entry below the NCE, the deepest first.
	void clear_below_nce()
	{
		LDAPMessage *res = nullptr;
		const char *attrs[] = {"1.1", nullptr};
		int rc = ldap_search_ext_s(get(), srv_.nce_dn().c_str(), LDAP_SCOPE_SUBTREE,
					   "(objectClass=*)", const_cast<char **>(attrs), 0,
					   nullptr, nullptr, nullptr, 0, &res);
		nsdb::unique_ldap_message owner(res);
		if (rc != LDAP_SUCCESS)
			throw std::runtime_error(std::string("search below the NCE: ") +
						 ldap_err2string(rc));
		std::vector<std::string> dns;
		for (LDAPMessage *e = ldap_first_entry(get(), res); e != nullptr;
		     e = ldap_next_entry(get(), e)) {
			nsdb::unique_ldap_string dn(ldap_get_dn(get(), e));
			if (dn && srv_.nce_dn() != dn.get())
				dns.emplace_back(dn.get());
		}
		std::sort(dns.begin(), dns.end(), [](const std::string &a, const std::string &b) {
			return std::count(a.begin(), a.end(), ',') > std::count(b.begin(), b.end(), ',');
		});
		for (const auto &dn : dns)
			if (int d = ldap_delete_ext_s(get(), dn.c_str(), nullptr, nullptr);
			    d != LDAP_SUCCESS)
				throw std::runtime_error("delete of " + dn + ": " + ldap_err2string(d));
	}

private:
	LDAP *get()
	{
		if (ld_ != nullptr && owner_ == getpid())
			return ld_;
		ld_ = nullptr;
		if (ldap_initialize(&ld_, srv_.uri().c_str()) != LDAP_SUCCESS)
			throw std::runtime_error("ldap_initialize");
		int version = LDAP_VERSION3;
		ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
		berval cred{srv_.admin_password().size(),
			    const_cast<char *>(srv_.admin_password().c_str())};
		if (ldap_sasl_bind_s(ld_, srv_.admin_dn().c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
				     nullptr, nullptr) != LDAP_SUCCESS)
			throw std::runtime_error("admin bind");
		owner_ = getpid();
		return ld_;
	}

	const nsdb_server &srv_;
	LDAP *ld_ = nullptr; // left to the process's end
	pid_t owner_ = 0;
};

class UpdateSweep : public ::testing::Test {
protected:
	void SetUp() override { empty_result_caches(); }
	void TearDown() override
	{
		close_session();
		empty_result_caches();
		srv.reset();
	}

	// A new FSN with two FSL UUIDs, nothing of it on the server but the
	// first seeded_fsls FSLs (and the FSN with them, or when seed_fsn), a
	// stale record cached for it, and a new admin session when ext.
	std::function<void()> fresh_world(bool seed_fsn, int seeded_fsls, bool ext)
	{
		return [=, this] {
			admin.clear_below_nce();
			empty_result_caches();
			fsn = new_uuid();
			fsls = {new_uuid(), new_uuid()};
			if (seed_fsn || seeded_fsls > 0)
				admin.add(fsn_dn(nce, fsn), nsdb_create_fsn(host.c_str(), nullptr, fsn.c_str()));
			for (int i = 0; i < seeded_fsls; ++i)
				admin.add(fsl_dn(nce, fsn, fsls[i]),
					  nsdb_create_fsl(host.c_str(), "server1", "/export/one", nullptr,
							  fsn.c_str(), fsls[i].c_str()));
			auto stale = make_fsls({{"stale", "/stale", {}, {}, {}}});
			nsdb::cache_nsdb(host.c_str(), port, fsn.c_str(), stale.count(), stale.get());
			close_session();
			if (ext)
				session = nsdb_connect(host.c_str(), port, admin_dn.c_str(),
						       password.c_str());
		};
	}

	bool cached()
	{
		nsdb_entry **out = nullptr;
		int n = nsdb::nsdb_lookup_cache(host.c_str(), port, fsn.c_str(), &out);
		if (n > 0)
			nsdb_free(n, out);
		return n > 0;
	}

	void close_session()
	{
		if (session != nullptr)
			ldap_unbind_ext_s(session, nullptr, nullptr);
		session = nullptr;
	}

	// The records an add is given: two to add without UUIDs, between them
	// one without a path that is passed over.
	static c_records<nsdb_entry> records_to_add()
	{
		return make_fsls({{"server1", "/export/one", {}, {}, "\"k\" = \"v\""},
				  {"server9", {}, {}, {}, {}},
				  {"server2", "/export/two", {}, {}, {}}});
	}

	// What an add leaves, while the caller's records are still there.
	void check_add(run &r, bool succeeded, nsdb_entry **recs)
	{
		r.expect(recs[1]->fsluuid == nullptr, "a record without a path got a UUID");
		for (int i : {0, 2})
			r.expect(recs[i]->fsluuid == nullptr || well_formed_uuid(recs[i]->fsluuid),
				 "a malformed FSL UUID was written into a record");
		auto on_server = [&](int i) {
			return recs[i]->fsluuid != nullptr &&
			       admin.exists(fsl_dn(nce, fsn, recs[i]->fsluuid));
		};
		if (succeeded) {
			r.expect(admin.exists(fsn_dn(nce, fsn)), "success without the FSN");
			r.expect(on_server(0) && on_server(2), "success without both FSLs");
		}
		// The third record is reached only once the first is added and
		// its FSN flushed.
		if (succeeded || recs[2]->fsluuid != nullptr) {
			r.expect(on_server(0), "the third record was reached without the first FSL");
			r.expect(!cached(), "an FSL was added but the lookup cache still answers");
		}
	}

	// What a removal leaves: once it succeeded, the entries are gone and
	// so is the FSN's cache entry.
	void check_removed(run &r, bool succeeded, bool fsn_too, int fsl_count)
	{
		if (!succeeded)
			return;
		for (int i = 0; i < fsl_count; ++i)
			r.expect(!admin.exists(fsl_dn(nce, fsn, fsls[i])), "success, the FSL still there");
		r.expect(admin.exists(fsn_dn(nce, fsn)) != fsn_too,
			 fsn_too ? "success, the FSN still there" : "the FSN went with its FSL");
		r.expect(!cached(), "removed, but the lookup cache still answers");
	}

	// A plain form's result: 0, or -1 once the failure was reached.
	static void expect_plain_result(run &r, int rc)
	{
		r.expect(rc == 0 || (rc == -1 && r.reached()), "returned " + std::to_string(rc));
	}

	// The records naming the first count FSLs of the world.
	c_records<nsdb_entry> fsl_records(int count)
	{
		std::vector<fsl_value> v;
		for (int i = 0; i < count; ++i)
			v.push_back({"server1", "/export/one", fsls[i], {}, {}});
		return make_fsls(v);
	}

	// The update scenarios, one builder each.
	scenario ext_add_scenario(const char *name, bool fsn_there);
	scenario ext_add_generating_scenario();
	scenario plain_add_scenario();
	scenario ext_remove_scenario(const char *name, bool fsn_too);
	scenario plain_remove_scenario();
	scenario ext_remove_all_scenario();
	scenario plain_remove_all_scenario();

	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
	admin_session admin{srv};
	std::string host = srv.host(), nce = srv.nce_dn();
	std::string admin_dn = srv.admin_dn(), password = srv.admin_password();
	int port = srv.port();
	std::string fsn;
	std::vector<std::string> fsls;
	LDAP *session = nullptr;
};

// nsdb_add_ext of records_to_add(), creating the FSN (or finding it there).
scenario UpdateSweep::ext_add_scenario(const char *name, bool fsn_there)
{
	return {.name = name, .prepare = fresh_world(fsn_there, 0, true), .call = [this](run &r) {
			auto recs = r.quietly([] { return records_to_add(); });
			int rc = nsdb_add_ext(session, &no_limit, nce.c_str(), 1, fsn.c_str(),
					      "\"a\" = \"b\"", recs.count(), recs.get());
			r.quietly([&] {
				r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
				check_add(r, rc == 0, recs.get());
				close_session();
			});
		}};
}

scenario UpdateSweep::ext_add_generating_scenario()
{
	return {.name = "nsdb_add_ext generating the FSN UUID",
		.prepare = fresh_world(false, 0, true),
		.call = [this](run &r) {
			auto recs = r.quietly(
				[] { return make_fsls({{"server1", "/export/one", {}, {}, {}}}); });
			int rc = nsdb_add_ext(session, &no_limit, nce.c_str(), 1, nullptr, nullptr,
					      recs.count(), recs.get());
			r.quietly([&] {
				r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
				const char *uuid = recs.get()[0]->fsluuid;
				r.expect(uuid == nullptr ? rc != 0 : well_formed_uuid(uuid),
					 "no well-formed FSL UUID in the record");
				close_session();
			});
		}};
}

scenario UpdateSweep::plain_add_scenario()
{
	return {.name = "nsdb_add", .prepare = fresh_world(false, 0, false),
		.call =
			[this](run &r) {
				auto recs = r.quietly([] { return records_to_add(); });
				int rc = nsdb_add(host.c_str(), port, nce.c_str(), admin_dn.c_str(),
						  password.c_str(), 1, fsn.c_str(), "\"a\" = \"b\"",
						  recs.count(), recs.get());
				r.quietly([&] {
					expect_plain_result(r, rc);
					check_add(r, rc == 0, recs.get());
				});
			},
		.secret = password};
}

// nsdb_remove_ext of the FSN (fsn_too, nothing below it) or of its one FSL.
scenario UpdateSweep::ext_remove_scenario(const char *name, bool fsn_too)
{
	return {.name = name, .prepare = fresh_world(true, fsn_too ? 0 : 1, true),
		.call = [this, fsn_too](run &r) {
			int rc = nsdb_remove_ext(session, &no_limit, nce.c_str(), fsn_too ? 1 : 0,
						 fsn.c_str(), fsn_too ? nullptr : fsls[0].c_str());
			r.quietly([&] {
				r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
				check_removed(r, rc == 0, fsn_too, fsn_too ? 0 : 1);
				close_session();
			});
		}};
}

scenario UpdateSweep::plain_remove_scenario()
{
	return {.name = "nsdb_remove of an FSL", .prepare = fresh_world(true, 1, false),
		.call =
			[this](run &r) {
				int rc = nsdb_remove(host.c_str(), port, nce.c_str(), admin_dn.c_str(),
						     password.c_str(), 0, fsn.c_str(), fsls[0].c_str());
				r.quietly([&] {
					expect_plain_result(r, rc);
					check_removed(r, rc == 0, false, 1);
				});
			},
		.secret = password};
}

scenario UpdateSweep::ext_remove_all_scenario()
{
	return {.name = "nsdb_remove_all_ext of an FSN with two FSLs",
		.prepare = fresh_world(true, 2, true),
		.call = [this](run &r) {
			auto recs = r.quietly([&] { return fsl_records(2); });
			int rc = nsdb_remove_all_ext(session, &no_limit, nce.c_str(), fsn.c_str(),
						     recs.count(), recs.get());
			r.quietly([&] {
				// An FSL that could not be removed keeps the FSN: the
				// server refuses it, and its refusal is the result.
				bool fsl_left = admin.exists(fsl_dn(nce, fsn, fsls[0])) ||
						admin.exists(fsl_dn(nce, fsn, fsls[1]));
				if (rc == LDAP_NOT_ALLOWED_ON_NONLEAF)
					r.expect(r.reached() && fsl_left,
						 "the FSN refused without an FSL left");
				else
					r.expect_code(rc, 0, LDAP_NO_MEMORY, sweep::ldap_client_errors);
				check_removed(r, rc == 0, true, 2);
				close_session();
			});
		}};
}

scenario UpdateSweep::plain_remove_all_scenario()
{
	return {.name = "nsdb_remove_all of an FSN with one FSL",
		.prepare = fresh_world(true, 1, false),
		.call =
			[this](run &r) {
				auto recs = r.quietly([&] { return fsl_records(1); });
				int rc = nsdb_remove_all(host.c_str(), port, nce.c_str(),
							 admin_dn.c_str(), password.c_str(),
							 fsn.c_str(), recs.count(), recs.get());
				r.quietly([&] {
					expect_plain_result(r, rc);
					check_removed(r, rc == 0, true, 1);
				});
			},
		.secret = password};
}

TEST_F(UpdateSweep, Adds)
{
	sweep::sweep_all({
		ext_add_scenario("nsdb_add_ext creating the FSN", false),
		ext_add_scenario("nsdb_add_ext below an FSN already there", true),
		ext_add_generating_scenario(),
		plain_add_scenario(),
	});
}

TEST_F(UpdateSweep, Removals)
{
	sweep::sweep_all({
		ext_remove_scenario("nsdb_remove_ext of an FSL", false),
		ext_remove_scenario("nsdb_remove_ext of an FSN", true),
		plain_remove_scenario(),
		ext_remove_all_scenario(),
		plain_remove_all_scenario(),
	});
}

} // namespace
} // namespace fedfs::test
