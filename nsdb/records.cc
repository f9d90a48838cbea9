// SPDX-License-Identifier: MIT
// The exported release of the record arrays that NCE discovery and FSN
// resolution hand out.  NCE discovery can hand out an empty array with a
// count of 0; it is released like any other, so that nothing leaks.
#include <fedfs.h>

#include "nsdb/record_arrays.h"

using namespace fedfs::nsdb;

extern "C" {

void free_nces(int count, struct nce_entry **array)
{
	release_records(count, array);
}

void nsdb_free(int count, struct nsdb_entry **array)
{
	release_records(count, array);
}

} // extern "C"
