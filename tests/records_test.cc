// Release of NCE and FSL arrays.  What is not released shows up as a leak
// in the sanitizer build; what is released twice, as a double free.
#include <fedfs.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

nce_entry **nce_array(int n, bool fields)
{
	auto **a = static_cast<nce_entry **>(calloc(n > 0 ? n : 1, sizeof(nce_entry *)));
	for (int i = 0; i < n; i++) {
		a[i] = static_cast<nce_entry *>(calloc(1, sizeof(nce_entry)));
		if (fields) {
			a[i]->context = strdup("o=fedfs");
			a[i]->prefix = strdup("");
			a[i]->dn = strdup("o=fedfs");
		}
	}
	return a;
}

nsdb_entry **fsl_array(int n, bool fields)
{
	auto **a = static_cast<nsdb_entry **>(calloc(n > 0 ? n : 1, sizeof(nsdb_entry *)));
	for (int i = 0; i < n; i++) {
		a[i] = static_cast<nsdb_entry *>(calloc(1, sizeof(nsdb_entry)));
		if (fields) {
			a[i]->host = strdup("server");
			a[i]->path = strdup("/export");
			a[i]->fsluuid = strdup("d3b07384-d9a0-11ee-8000-000000000000");
			a[i]->share = strdup("share");
			a[i]->annotations = strdup("\"a\" = \"b\"");
		}
	}
	return a;
}

TEST(FreeNces, ReleasesRecordsFieldsAndArray)
{
	free_nces(3, nce_array(3, true));
	free_nces(2, nce_array(2, false)); // all fields NULL
}

TEST(FreeNces, CountOfZeroOrLessReleasesTheArrayOnly)
{
	free_nces(0, nce_array(0, false));
	// A negative count releases no record: the one made here is freed by
	// the test, not twice.
	nce_entry **a = nce_array(1, false);
	nce_entry *record = a[0];
	free_nces(-1, a);
	free(record);
}

TEST(FreeNces, NullArrayIsIgnored)
{
	free_nces(0, nullptr);
	free_nces(5, nullptr);
}

TEST(NsdbFree, ReleasesRecordsFieldsAndArray)
{
	nsdb_free(3, fsl_array(3, true));
	nsdb_free(1, fsl_array(1, false));
}

TEST(NsdbFree, CountOfZeroOrLessReleasesTheArrayOnly)
{
	nsdb_free(0, fsl_array(0, false));
	nsdb_entry **a = fsl_array(1, true);
	nsdb_entry *record = a[0];
	nsdb_free(-2, a);
	nsdb_free(1, static_cast<nsdb_entry **>(
			     memcpy(malloc(sizeof record), &record, sizeof record)));
	nsdb_free(4, nullptr);
}

} // namespace
