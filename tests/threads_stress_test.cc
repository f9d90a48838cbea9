// SPDX-License-Identifier: MIT
// Many threads using the library at once against the real test NSDB:
// resolutions on kept and on own sessions, NCE discovery, flushes, and
// updates of FSNs that the other threads resolve.  Every answer must be a
// whole, correct one.  Its main use is the ThreadSanitizer build of the
// test command, where any data race in the library fails it; the rounds
// are counted, not timed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/time.h>
#include <vector>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

const std::string shared_fsn = "5a000000-0000-4000-8000-000000000000";
const std::string shared_fsl1 = "5a000000-0000-4000-8000-000000000001";
const std::string shared_fsl2 = "5a000000-0000-4000-8000-000000000002";

std::string uuid(int thread, int n)
{
	char text[40];
	std::snprintf(text, sizeof text, "5b%06d-0000-4000-8000-%012d", thread, n);
	return text;
}

struct outcome {
	int rc;
	std::vector<fsl_value> fsls;
	bool operator==(const outcome &) const = default;
};

outcome resolve_ext(LDAP *ld, const std::string &fsn)
{
	const struct timeval limit{30, 0};
	int count = 0;
	nsdb_entry **out = nullptr;
	int rc = nsdb_lookup_ext(ld, &limit, fsn.c_str(), 0, &count, &out);
	outcome o{rc, count > 0 ? fsl_values(count, out) : std::vector<fsl_value>{}};
	if (count > 0)
		nsdb_free(count, out);
	return o;
}

std::vector<fsl_value> resolve_plain(const nsdb_server &srv, const std::string &fsn)
{
	nsdb_entry **out = nullptr;
	int n = nsdb_lookup(srv.host().c_str(), srv.port(), fsn.c_str(), 0, &out);
	if (n <= 0)
		return {};
	auto values = fsl_values(n, out);
	nsdb_free(n, out);
	return values;
}

TEST(threads_stress_test, MixedWorkFromManyThreads)
{
	constexpr int threads = 8;
	constexpr int rounds = 30;
	scoped_repository repository;
	nsdb_server &srv = nsdb_server::shared();
	const std::string &nce = srv.nce_dn();
	srv.load_ldif(fsn_ldif(nce, shared_fsn) +
		      fsl_ldif(nce, shared_fsn, shared_fsl1, "fedfsFslHost: one\n") +
		      fsl_ldif(nce, shared_fsn, shared_fsl2, "fedfsFslHost: two\n"));
	const std::vector<fsl_value> shared_records = [&] {
		auto ld = open_session(srv);
		return resolve_ext(ld.get(), shared_fsn).fsls;
	}();
	ASSERT_EQ(shared_records.size(), 2u);
	empty_result_caches();

	std::atomic<int> wrong{0};
	std::atomic<int> failed_updates{0};
	auto check = [&](bool ok) {
		if (!ok)
			wrong.fetch_add(1);
	};
	auto worker = [&](int id) {
		nsdb::unique_ldap ld(nsdb_connect(srv.host().c_str(), srv.port(),
						  srv.admin_dn().c_str(),
						  srv.admin_password().c_str()));
		if (!ld) {
			wrong.fetch_add(1);
			return;
		}
		const struct timeval limit{30, 0};
		const std::string own = uuid(id, 0);
		auto none = make_fsls({});
		if (nsdb_add_ext(ld.get(), &limit, nce.c_str(), 1, own.c_str(), nullptr, 0,
				 none.get()) != 0)
			failed_updates.fetch_add(1);
		for (int i = 1; i <= rounds; ++i) {
			check(resolve_ext(ld.get(), shared_fsn) == outcome{0, shared_records});
			if (i % 5 == id % 5)
				check(resolve_plain(srv, shared_fsn) == shared_records);

			int count = 0;
			nce_entry **nces = nullptr;
			check(list_nces_ext(ld.get(), &count, &nces) == 0 && count == 1 &&
			      nces[0]->dn == nce);
			if (nces != nullptr)
				free_nces(count, nces);

			// An update flushes the FSN it changes: the next resolution
			// sees it at once.
			const std::string fsl = uuid(id, i);
			auto added = make_fsls({{"host-" + std::to_string(i), "/export/" + std::to_string(i), fsl, {}, {}}});
			if (nsdb_add_ext(ld.get(), &limit, nce.c_str(), 0, own.c_str(), nullptr,
					 added.count(), added.get()) != 0) {
				failed_updates.fetch_add(1);
				continue;
			}
			check(resolve_ext(ld.get(), own) ==
			      outcome{0, fsl_values(added.count(), added.get())});
			if (nsdb_remove_ext(ld.get(), &limit, nce.c_str(), 0, own.c_str(),
					    fsl.c_str()) != 0)
				failed_updates.fetch_add(1);
			check(resolve_ext(ld.get(), own).fsls.empty());

			if (i % 7 == id % 7) {
				nsdb_lookup_flush(srv.host().c_str(), srv.port(), shared_fsn.c_str());
				nce_cache_flush(srv.host().c_str(), srv.port());
			}
		}
	};
	on_threads(threads, worker);

	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(failed_updates.load(), 0);
	empty_result_caches();
	srv.reset();
}

} // namespace
} // namespace fedfs::test
