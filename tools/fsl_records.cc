// SPDX-License-Identifier: MIT
#include "fsl_records.h"

#include "annotations.h"

namespace fedfs::tool {

void fsl_records::reset(nsdb_entry **records, int count)
{
	if (records_ != nullptr)
		nsdb_free(count_, records_);
	records_ = records;
	count_ = count;
}

std::vector<std::string> fsl_row(const nsdb_entry &r)
{
	return {text_or_dash(r.fsluuid), text_or_dash(r.host), text_or_dash(r.path),
		text_or_dash(r.share), annotations_text(r.annotations)};
}

std::vector<const nsdb_entry *> all_of(const fsl_records &records)
{
	std::vector<const nsdb_entry *> all;
	for (int i = 0; i < records.count(); ++i)
		all.push_back(&records[i]);
	return all;
}

void print_fsl_table(const std::vector<const nsdb_entry *> &records)
{
	text_table table({"FSL UUID", "HOST", "PATH", "SHARE", "ANNOTATIONS"});
	for (const nsdb_entry *r : records)
		table.add(fsl_row(*r));
	table.print();
}

void print_fsl_table(const fsl_records &records) { print_fsl_table(all_of(records)); }

json fsl_json(const fsl_records &records) { return fsl_json(all_of(records)); }

json fsl_json(const std::vector<const nsdb_entry *> &records)
{
	json list = json::array();
	for (const nsdb_entry *record : records) {
		const nsdb_entry &r = *record;
		list.push_back({{"fsluuid", json_or_null(r.fsluuid)},
				{"host", json_or_null(r.host)},
				{"path", json_or_null(r.path)},
				{"share", json_or_null(r.share)},
				{"annotations", annotations_json(r.annotations)}});
	}
	return list;
}

} // namespace fedfs::tool
