// SPDX-License-Identifier: MIT
// The release functions of the records the library hands out: each case
// builds its records inside a counting window of the test allocator,
// releases them, and counts the blocks still live when the window closes.
// What a release leaves behind is counted in every build; what it releases
// twice aborts the program (glibc, or AddressSanitizer in that build).
#include <fedfs.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/faults/alloc_injector.h"

namespace fedfs::test::alloc {
namespace {

// The blocks that build_and_release made and left live.
long live_after(const std::function<void()> &build_and_release)
{
	begin_window();
	build_and_release();
	return end_window().leaks;
}

// A malloc'ed copy of s.  (Not strdup: AddressSanitizer intercepts it
// before the test allocator sees it.)
char *copy(const char *s)
{
	std::size_t size = std::strlen(s) + 1;
	return static_cast<char *>(std::memcpy(std::malloc(size), s, size));
}

// n zero-filled records, each a block of its own, in an array of at least
// one slot; fill, when given, sets each record's fields.
template <class Record>
Record **record_array(int n, void (*fill)(Record &))
{
	auto **a = static_cast<Record **>(std::calloc(n > 0 ? n : 1, sizeof(Record *)));
	for (int i = 0; i < n; i++) {
		a[i] = static_cast<Record *>(std::calloc(1, sizeof(Record)));
		if (fill != nullptr)
			fill(*a[i]);
	}
	return a;
}

void nce_fields(nce_entry &e)
{
	e.context = copy("o=fedfs");
	e.prefix = copy("");
	e.dn = copy("o=fedfs");
}

void fsl_fields(nsdb_entry &e)
{
	e.host = copy("server");
	e.path = copy("/export");
	e.fsluuid = copy("d3b07384-d9a0-11ee-8000-000000000000");
	e.share = copy("share");
	e.annotations = copy("\"a\" = \"b\"");
}

nce_entry **nce_array(int n, bool fields)
{
	return record_array<nce_entry>(n, fields ? nce_fields : nullptr);
}

nsdb_entry **fsl_array(int n, bool fields)
{
	return record_array<nsdb_entry>(n, fields ? fsl_fields : nullptr);
}

// A list of n strings and its NULL slot, as a listing hands it out.
char **fsn_list(int n)
{
	auto **list = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
	for (int i = 0; i < n; ++i)
		list[i] = copy("uuid");
	return list;
}

// A list that failed half-way: a record with a type but no values, one
// still zero-filled, one marked binary with no values, then the NULL slot.
LDAPMod **partly_built_attrs()
{
	auto **list = static_cast<LDAPMod **>(std::calloc(4, sizeof(LDAPMod *)));
	list[0] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
	list[0]->mod_type = copy("fedfsFsnUuid");
	list[1] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
	list[2] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
	list[2]->mod_op = LDAP_MOD_BVALUES;
	return list;
}

LDAPMod **binary_attrs()
{
	auto **list = static_cast<LDAPMod **>(std::calloc(2, sizeof(LDAPMod *)));
	list[0] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
	list[0]->mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
	list[0]->mod_type = copy("fedfsNfsPath");
	auto **bvals = static_cast<berval **>(std::calloc(3, sizeof(berval *)));
	for (int i = 0; i < 2; ++i) {
		bvals[i] = static_cast<berval *>(std::calloc(1, sizeof(berval)));
		bvals[i]->bv_val = static_cast<char *>(std::malloc(4));
		bvals[i]->bv_len = 4;
	}
	list[0]->mod_bvalues = bvals;
	return list;
}

TEST(Release, EveryBlockOfWhatIsHandedOut)
{
	const struct {
		const char *what;
		std::function<void()> build_and_release;
	} cases[] = {
		{"free_nces, records with fields", [] { free_nces(3, nce_array(3, true)); }},
		{"free_nces, records all NULL", [] { free_nces(2, nce_array(2, false)); }},
		{"free_nces, count 0", [] { free_nces(0, nce_array(0, false)); }},
		{"free_nces, NULL array", [] { free_nces(0, nullptr); free_nces(5, nullptr); }},
		{"nsdb_free, records with fields", [] { nsdb_free(3, fsl_array(3, true)); }},
		{"nsdb_free, records all NULL", [] { nsdb_free(1, fsl_array(1, false)); }},
		{"nsdb_free, count 0", [] { nsdb_free(0, fsl_array(0, false)); }},
		{"nsdb_free, NULL array", [] { nsdb_free(4, nullptr); }},
		{"free_fsns, two strings", [] { free_fsns(2, fsn_list(2)); }},
		{"free_fsns, an empty listing", [] { free_fsns(0, fsn_list(0)); }},
		{"free_fsns, count -1", [] { free_fsns(-1, fsn_list(0)); }},
		{"free_fsns, NULL list", [] { free_fsns(2, nullptr); free_fsns(0, nullptr); }},
		{"nsdb_free_attrs, partly built", [] { nsdb_free_attrs(partly_built_attrs()); }},
		{"nsdb_free_attrs, binary values", [] { nsdb_free_attrs(binary_attrs()); }},
		{"nsdb_free_attrs, NULL", [] { nsdb_free_attrs(nullptr); }},
		{"fedfs_zorb_lookup_free, NULL", [] { fedfs_zorb_lookup_free(nullptr); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(live_after(c.build_and_release), 0);
	}
}

// A negative count releases the array and no record: the record stays live
// (and is released here, once).
TEST(Release, NegativeCountReleasesTheArrayOnly)
{
	nce_entry *nce = nullptr;
	EXPECT_EQ(live_after([&] {
			  nce_entry **a = nce_array(1, false);
			  nce = a[0];
			  free_nces(-1, a);
		  }),
		  1);
	std::free(nce);

	nsdb_entry *fsl = nullptr;
	EXPECT_EQ(live_after([&] {
			  nsdb_entry **a = fsl_array(1, true);
			  fsl = a[0];
			  nsdb_free(-2, a);
		  }),
		  6); // the record and its five fields
	nsdb_free(1, static_cast<nsdb_entry **>(
			     std::memcpy(std::malloc(sizeof fsl), &fsl, sizeof fsl)));
}

// A partly filled record is released whole, its password wiped first.
TEST(Release, ZorbRecordWipesThePasswordItReleases)
{
	const std::string password = "zorb-release-password";
	watch_secret(password);
	EXPECT_EQ(live_after([&] {
			  auto *info = static_cast<nsdb_info_t *>(std::calloc(1, sizeof(nsdb_info_t)));
			  info->bindpw = copy(password.c_str());
			  fedfs_zorb_lookup_free(info);
		  }),
		  0);
	secret_release seen[16];
	EXPECT_EQ(take_secret_releases(seen, 16), 0);
	watch_secret("");
}

} // namespace
} // namespace fedfs::test::alloc
