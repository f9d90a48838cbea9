// What the subcommands print: aligned text for people by default, JSON for
// scripts with --json.  Everything goes through stdio, as the library's
// referral summary does, so the two never interleave out of order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fedfs::tool {

using json = nlohmann::ordered_json;

// Columns padded to their widest cell, headers first; "(none)" under the
// headers when there is no row.
class text_table {
public:
	explicit text_table(std::vector<std::string> headers);
	void add(std::vector<std::string> row);
	void print() const;

private:
	std::vector<std::vector<std::string>> rows_;
	size_t rows_added_ = 0;
};

// "label  value" lines with the values aligned.
void print_fields(const std::vector<std::pair<std::string, std::string>> &fields);

// One line of text.
void print_line(const std::string &text);

// The document, indented, on one line per member; texts that are not valid
// UTF-8 get replacement characters instead of failing.
void print_json(const json &document);

// A C string field as text ("-" for NULL or empty, so no cell is blank) or
// as JSON (null for NULL).
std::string text_or_dash(const char *field);
json json_or_null(const char *field);

} // namespace fedfs::tool
