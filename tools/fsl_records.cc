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

void print_fsl_table(const fsl_records &records)
{
	text_table table({"FSL UUID", "HOST", "PATH", "SHARE", "ANNOTATIONS"});
	for (int i = 0; i < records.count(); ++i)
		table.add(fsl_row(records[i]));
	table.print();
}

json fsl_json(const fsl_records &records)
{
	json list = json::array();
	for (int i = 0; i < records.count(); ++i) {
		const nsdb_entry &r = records[i];
		list.push_back({{"fsluuid", json_or_null(r.fsluuid)},
				{"host", json_or_null(r.host)},
				{"path", json_or_null(r.path)},
				{"share", json_or_null(r.share)},
				{"annotations", annotations_json(r.annotations)}});
	}
	return list;
}

} // namespace fedfs::tool
