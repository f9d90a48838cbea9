// SPDX-License-Identifier: MIT
// Arrays of FSL records as the library hands them out (nsdb_lookup,
// nsdb_parse), owned until released with nsdb_free; and their output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fedfs.h>

#include "output.h"

namespace fedfs::tool {

class fsl_records {
public:
	fsl_records() = default;
	~fsl_records() { reset(); }
	fsl_records(const fsl_records &) = delete;
	fsl_records &operator=(const fsl_records &) = delete;

	// Takes over an array of count records (count 0 or less: none).
	void reset(nsdb_entry **records = nullptr, int count = 0);

	nsdb_entry **get() const { return records_; }
	int count() const { return count_ > 0 ? count_ : 0; }
	nsdb_entry &operator[](int i) const { return *records_[i]; }

private:
	nsdb_entry **records_ = nullptr;
	int count_ = 0;
};

// The records, all of them or those chosen, as a table (FSL UUID, host,
// path, share, annotations; text from the NSDB escaped) and as a JSON
// array of objects named after the record's fields (annotations an array
// of the values).
std::vector<const nsdb_entry *> all_of(const fsl_records &records);
std::vector<std::string> fsl_row(const nsdb_entry &record);
void print_fsl_table(const std::vector<const nsdb_entry *> &records);
void print_fsl_table(const fsl_records &records);
json fsl_json(const std::vector<const nsdb_entry *> &records);
json fsl_json(const fsl_records &records);

} // namespace fedfs::tool
