// SPDX-License-Identifier: MIT
#include "annotations.h"

#include "tool.h"

namespace fedfs::tool {
namespace {

std::string quote(std::string_view text)
{
	std::string out = "\"";
	for (char c : text) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

// Reads a quoted string at text[at] (after blanks); false when there is
// none.  at ends after the closing quote.
bool read_quoted(std::string_view text, std::size_t &at, std::string &out)
{
	while (at < text.size() && text[at] == ' ')
		++at;
	if (at >= text.size() || text[at] != '"')
		return false;
	for (++at; at < text.size(); ++at) {
		if (text[at] == '\\') {
			if (++at >= text.size() || (text[at] != '\\' && text[at] != '"'))
				return false;
			out += text[at];
		} else if (text[at] == '"') {
			++at;
			return true;
		} else {
			out += text[at];
		}
	}
	return false;
}

} // namespace

std::string annotation_value(std::string_view argument, std::string_view option)
{
	const std::string what = std::string(option) + " " + escaped(argument);
	std::string key, value;
	if (argument.starts_with('"')) {
		std::size_t at = 0;
		bool ok = read_quoted(argument, at, key);
		while (ok && at < argument.size() && argument[at] == ' ')
			++at;
		ok = ok && at < argument.size() && argument[at] == '=';
		ok = ok && read_quoted(argument, ++at, value);
		while (ok && at < argument.size() && argument[at] == ' ')
			++at;
		if (!ok || at != argument.size())
			throw usage_error(what + ": not \"KEY\" = \"VALUE\" (a '\"' or '\\' inside "
						 "written \\\" or \\\\); or give KEY=VALUE unquoted");
	} else {
		std::size_t equals = argument.find('=');
		if (equals == std::string_view::npos)
			throw usage_error(what + ": give KEY=VALUE");
		key = std::string(argument.substr(0, equals));
		value = std::string(argument.substr(equals + 1));
	}
	if (key.empty())
		throw usage_error(what + ": the key is empty");
	return quote(key) + " = " + quote(value);
}

std::vector<std::string> annotation_values(const char *joined)
{
	std::vector<std::string> values;
	if (joined == nullptr)
		return values;
	std::string current;
	bool inside = false;
	for (const char *p = joined; *p != '\0'; ++p) {
		if (inside && *p == '\\' && p[1] != '\0') {
			current += *p++;
			current += *p;
			continue;
		}
		if (*p == '"')
			inside = !inside;
		if (*p == ',' && !inside) {
			values.push_back(std::move(current));
			current.clear();
			continue;
		}
		current += *p;
	}
	values.push_back(std::move(current));
	return values;
}

std::string annotations_text(const char *joined)
{
	std::string text;
	for (const std::string &value : annotation_values(joined))
		text += (text.empty() ? "" : ", ") + escaped(value);
	return text.empty() ? "-" : text;
}

json annotations_json(const char *joined)
{
	json list = json::array();
	for (const std::string &value : annotation_values(joined))
		list.push_back(value);
	return list;
}

} // namespace fedfs::tool
