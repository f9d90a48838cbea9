// SPDX-License-Identifier: MIT
#include "nsdb/entry_dn.h"

namespace fedfs::nsdb {
namespace {

bool always_escaped(char c)
{
	switch (c) {
	case '"': case '+': case ',': case ';':
	case '<': case '>': case '=': case '\\':
		return true;
	default:
		return false;
	}
}

std::string child_dn(std::string_view attribute, std::string_view value,
		     std::string_view parent)
{
	std::string dn(attribute);
	dn += '=';
	dn += escape_dn_value(value);
	dn += ',';
	dn += parent;
	return dn;
}

} // namespace

std::string escape_dn_value(std::string_view value)
{
	std::string out;
	out.reserve(value.size());
	for (std::size_t i = 0; i < value.size(); ++i) {
		char c = value[i];
		if (c == '\0') {
			out += "\\00";
			continue;
		}
		bool leading = i == 0 && (c == '#' || c == ' ');
		bool trailing = i + 1 == value.size() && c == ' ';
		if (always_escaped(c) || leading || trailing)
			out += '\\';
		out += c;
	}
	return out;
}

std::string fsn_dn(std::string_view fsnuuid, std::string_view nce)
{
	return child_dn("fedfsfsnuuid", fsnuuid, nce);
}

std::string fsl_dn(std::string_view fsluuid, std::string_view fsndn)
{
	return child_dn("fedfsfsluuid", fsluuid, fsndn);
}

} // namespace fedfs::nsdb
