// SPDX-License-Identifier: MIT
// What the subcommands print: aligned text for people by default, JSON for
// scripts with --json.  Everything goes through stdio, as the library's
// referral summary does, so the two never interleave out of order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fedfs::tool {

using json = nlohmann::ordered_json;

// Columns padded to their widest cell as a terminal shows it (display_width),
// headers first; "(none)" under the headers when there is no row.
class text_table {
public:
	explicit text_table(std::vector<std::string> headers);
	void add(std::vector<std::string> row);
	void print() const;

private:
	std::vector<std::vector<std::string>> rows_; // the headers first
};

// The columns a terminal gives text (valid UTF-8, as escaped() makes it):
// one a character, two for wide ones, none for combining marks.
size_t display_width(std::string_view text);

// "label  value" lines with the values aligned.
void print_fields(const std::vector<std::pair<std::string, std::string>> &fields);

// One line of text.
void print_line(const std::string &text);

// The document as JSON text (indent -1: one line) that carries no control
// character raw: texts that are not valid UTF-8 get replacement characters
// instead of failing, and every control character (C0, DEL, C1) inside a
// string is a \u escape.
std::string json_text(const json &document, int indent);

// The document, indented, on one line per member (json_text).
void print_json(const json &document);

// Text that can go to a terminal as it is: valid UTF-8 without control
// characters (C0, DEL, C1), so no escape sequence and no broken character
// (the library's rule for its log lines, platform/printable_text.h).
bool plain_text(std::string_view text);

// The text with what plain_text refuses written as \xNN, one per byte, so
// text from the NSDB or a file cannot drive the terminal.  A backslash stays
// as it is: DNs hold them, and are copied from the output.
std::string escaped(std::string_view text);

// A C string field as text ("-" for NULL or empty, so no cell is blank;
// escaped) or as JSON (null for NULL).
std::string text_or_dash(const char *field);
json json_or_null(const char *field);

} // namespace fedfs::tool
