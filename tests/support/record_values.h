// SPDX-License-Identifier: MIT
// The public records as comparable values, and C arrays built from values,
// so tests can say which records they expect and feed records in.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fedfs.h"
#include "nsdb/record_arrays.h"

namespace fedfs::test {

using opt_string = std::optional<std::string>;

struct nce_value {
	std::string context;
	std::string prefix;
	std::string dn;
	bool operator==(const nce_value &) const = default;
};

struct fsl_value {
	opt_string host;
	opt_string path;
	opt_string fsluuid;
	opt_string share;
	opt_string annotations;
	bool operator==(const fsl_value &) const = default;
};

void PrintTo(const nce_value &v, std::ostream *os);
void PrintTo(const fsl_value &v, std::ostream *os);

// Reads count records; a NULL NCE field reads as "(null)".
std::vector<nce_value> nce_values(int count, nce_entry *const *array);
std::vector<fsl_value> fsl_values(int count, nsdb_entry *const *array);

// A malloc'ed record array made from values, released when it goes.
template <class Record>
using c_records = nsdb::owned_records<Record>;

c_records<nce_entry> make_nces(const std::vector<nce_value> &values);
c_records<nsdb_entry> make_fsls(const std::vector<fsl_value> &values);

} // namespace fedfs::test
