// SPDX-License-Identifier: MIT
// Benchmark 4: nsdb_add_ext of a new FSN with two FSLs on a kept session,
// against the same three ldap_add_ext_s calls made directly on it.
//
// The baseline sends entries built by the library's own builders ahead of
// time, so that both sides send the same requests; what the ratio shows
// above 1.0 is the library's own work (building the attribute lists and
// DNs, the timeout options, the lookup-cache flushes).  Every round adds
// fresh entries on both sides, so the directory grows alike for both.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <string>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"
#include "bench/paired_timer.h"
#include "bench/raw_ldap.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "platform/c_handles.h"

namespace fedfs::bench {

namespace {

constexpr int fsls_per_fsn = 2;
const char *const file_servers[fsls_per_fsn] = {"fs01.bench.example.net",
						"fs02.bench.example.net"};

using unique_attrs = std::unique_ptr<LDAPMod *, c_release<nsdb_free_attrs>>;

std::string new_uuid()
{
	unique_cstr uuid(nsdb_gen_uuid());
	if (uuid == nullptr)
		throw std::bad_alloc();
	return uuid.get();
}

std::string export_path(long n) { return "/export/bench/new/p" + std::to_string(n); }

// What the library is given: the FSL records as a caller fills them, with
// their UUIDs chosen, as the baseline's are.
struct library_add {
	std::string fsn = new_uuid();
	nsdb_entry **fsls = calloc_array<nsdb_entry *>(fsls_per_fsn);

	explicit library_add(long n)
	{
		for (int i = 0; i < fsls_per_fsn; ++i) {
			fsls[i] = calloc_array<nsdb_entry>(1);
			fsls[i]->host = dup_cstr(file_servers[i]);
			fsls[i]->path = dup_cstr(export_path(n));
			fsls[i]->fsluuid = dup_cstr(new_uuid());
		}
	}
	~library_add() { nsdb_free(fsls_per_fsn, fsls); }
	library_add(const library_add &) = delete;
	library_add &operator=(const library_add &) = delete;
};

// What the baseline sends: three DNs with their attribute lists.
struct raw_add_requests {
	std::string dns[1 + fsls_per_fsn];
	unique_attrs attrs[1 + fsls_per_fsn];

	raw_add_requests(const std::string &nsdb_host, const std::string &nce, long n)
	{
		const std::string fsn = new_uuid();
		dns[0] = "fedfsfsnuuid=" + fsn + "," + nce;
		attrs[0].reset(nsdb_create_fsn(nsdb_host.c_str(), nullptr, fsn.c_str()));
		const std::string path = export_path(n);
		for (int i = 0; i < fsls_per_fsn; ++i) {
			const std::string fsl = new_uuid();
			dns[1 + i] = "fedfsfsluuid=" + fsl + "," + dns[0];
			attrs[1 + i].reset(nsdb_create_fsl(nsdb_host.c_str(), file_servers[i],
							   path.c_str(), nullptr,
							   fsn.c_str(), fsl.c_str()));
		}
	}
	bool complete() const
	{
		for (const auto &a : attrs)
			if (a == nullptr)
				return false;
		return true;
	}
};

void add_kept_session(benchmark::State &state)
{
	empty_filled_caches();
	const nsdb_target &nsdb = config().nsdb;
	unique_secret password = admin_password();
	if (!check(state, password != nullptr, "the admin password file cannot be read"))
		return;
	nsdb::unique_ldap ld(nsdb_connect(nsdb.host.c_str(), nsdb.port,
					  config().admin_dn.c_str(), password.get()));
	password.reset();
	if (!check(state, ld != nullptr, "nsdb_connect as the admin failed"))
		return;
	timeval timeout{30, 0};
	paired_timer<> timer(state);
	long n = 0;
	for (auto _ : state) {
		library_add library(++n);
		raw_add_requests raw(nsdb.host, nsdb.nce, n);
		if (!check(state, raw.complete(), "the builders failed"))
			break;
		int library_rc = 0, raw_rc = 0;
		timer.round(
			[&] {
				library_rc = nsdb_add_ext(ld.get(), &timeout, nsdb.nce.c_str(), 1,
							  library.fsn.c_str(), nullptr,
							  fsls_per_fsn, library.fsls);
			},
			[&] {
				for (int i = 0; i <= fsls_per_fsn && raw_rc == 0; ++i)
					raw_rc = raw_add(ld.get(), raw.dns[i], raw.attrs[i].get());
			});
		check(state, library_rc == 0, "nsdb_add_ext failed");
		check(state, raw_rc == 0, "a raw ldap_add_ext_s failed");
	}
	timer.finish();
}

} // namespace

void register_update_benchmarks()
{
	configure(benchmark::RegisterBenchmark("4_kept_session_add/nsdb_add_ext_vs_3_adds",
					       add_kept_session),
		  benchmark::kMicrosecond);
}

} // namespace fedfs::bench
