// SPDX-License-Identifier: MIT
#include "tests/support/record_values.h"

#include "nsdb/record_arrays.h"

namespace fedfs::test {
namespace {

std::string text_or_null(const char *s) { return s == nullptr ? "(null)" : s; }

opt_string optional_text(const char *s)
{
	return s == nullptr ? std::nullopt : opt_string(s);
}

char *dup_optional(const opt_string &s)
{
	return s ? dup_cstr(*s) : nullptr;
}

void print_optional(std::ostream *os, const opt_string &s)
{
	if (s)
		*os << '"' << *s << '"';
	else
		*os << "NULL";
}

} // namespace

void PrintTo(const nce_value &v, std::ostream *os)
{
	*os << "{context \"" << v.context << "\", prefix \"" << v.prefix
	    << "\", dn \"" << v.dn << "\"}";
}

void PrintTo(const fsl_value &v, std::ostream *os)
{
	*os << "{host ";
	print_optional(os, v.host);
	*os << ", path ";
	print_optional(os, v.path);
	*os << ", fsluuid ";
	print_optional(os, v.fsluuid);
	*os << ", share ";
	print_optional(os, v.share);
	*os << ", annotations ";
	print_optional(os, v.annotations);
	*os << "}";
}

std::vector<nce_value> nce_values(int count, nce_entry *const *array)
{
	std::vector<nce_value> out;
	for (int i = 0; i < count; ++i)
		out.push_back({text_or_null(array[i]->context),
			       text_or_null(array[i]->prefix),
			       text_or_null(array[i]->dn)});
	return out;
}

std::vector<fsl_value> fsl_values(int count, nsdb_entry *const *array)
{
	std::vector<fsl_value> out;
	for (int i = 0; i < count; ++i)
		out.push_back({optional_text(array[i]->host),
			       optional_text(array[i]->path),
			       optional_text(array[i]->fsluuid),
			       optional_text(array[i]->share),
			       optional_text(array[i]->annotations)});
	return out;
}

c_records<nce_entry> make_nces(const std::vector<nce_value> &values)
{
	nsdb::record_array<nce_entry> array(values.size());
	for (const auto &v : values) {
		auto r = nsdb::new_record<nce_entry>();
		r->context = dup_cstr(v.context);
		r->prefix = dup_cstr(v.prefix);
		r->dn = dup_cstr(v.dn);
		array.push_back(std::move(r));
	}
	int count = array.count();
	return {count, array.release()};
}

c_records<nsdb_entry> make_fsls(const std::vector<fsl_value> &values)
{
	nsdb::record_array<nsdb_entry> array(values.size());
	for (const auto &v : values) {
		auto r = nsdb::new_record<nsdb_entry>();
		r->host = dup_optional(v.host);
		r->path = dup_optional(v.path);
		r->fsluuid = dup_optional(v.fsluuid);
		r->share = dup_optional(v.share);
		r->annotations = dup_optional(v.annotations);
		array.push_back(std::move(r));
	}
	int count = array.count();
	return {count, array.release()};
}

} // namespace fedfs::test
