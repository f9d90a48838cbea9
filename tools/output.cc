// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <cstdio>

#include "platform/printable_text.h"

namespace fedfs::tool {
namespace {

// Characters a terminal shows two columns wide (East Asian wide and
// full-width forms, most emoji) and zero wide (combining marks).
int columns_of(char32_t c)
{
	if ((c >= 0x0300 && c <= 0x036f) || (c >= 0x1ab0 && c <= 0x1aff) ||
	    (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f) || c == 0x200b)
		return 0;
	if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
	    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
	    (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
	    (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
	    (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd))
		return 2;
	return 1;
}

} // namespace

size_t display_width(std::string_view text)
{
	size_t width = 0;
	for (size_t i = 0; i < text.size();) {
		const auto lead = static_cast<unsigned char>(text[i]);
		const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
		char32_t c = length == 1 ? lead : lead & (0x7f >> length);
		for (size_t k = 1; k < length && i + k < text.size(); ++k)
			c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
		width += columns_of(c);
		i += length;
	}
	return width;
}

text_table::text_table(std::vector<std::string> headers)
{
	rows_.push_back(std::move(headers));
}

void text_table::add(std::vector<std::string> row)
{
	row.resize(rows_.front().size());
	rows_.push_back(std::move(row));
}

void text_table::print() const
{
	std::vector<size_t> widths(rows_.front().size(), 0);
	for (const auto &row : rows_)
		for (size_t i = 0; i < row.size(); ++i)
			widths[i] = std::max(widths[i], display_width(row[i]));
	for (const auto &row : rows_) {
		std::string line;
		for (size_t i = 0; i < row.size(); ++i) {
			line += row[i];
			if (i + 1 < row.size())
				line.append(widths[i] - display_width(row[i]) + 2, ' ');
		}
		print_line(line);
	}
	if (rows_.size() == 1)
		print_line("(none)");
}

void print_fields(const std::vector<std::pair<std::string, std::string>> &fields)
{
	size_t width = 0;
	for (const auto &f : fields)
		width = std::max(width, display_width(f.first));
	for (const auto &f : fields)
		print_line(f.first + std::string(width - display_width(f.first) + 2, ' ') + f.second);
}

void print_line(const std::string &text)
{
	std::fwrite(text.data(), 1, text.size(), stdout);
	std::fputc('\n', stdout);
}

std::string json_text(const json &document, int indent)
{
	// Texts that are not UTF-8 get replacement characters; the dump
	// escapes C0 controls, and DEL and the C1 controls are escaped here,
	// so no string carries a control character raw.
	const std::string dumped = document.dump(indent, ' ', false, json::error_handler_t::replace);
	std::string out;
	out.reserve(dumped.size());
	for (size_t i = 0; i < dumped.size(); ++i) {
		const auto c = static_cast<unsigned char>(dumped[i]);
		const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
		char escape[8];
		if (c == 0x7f) {
			out += "\\u007f";
		} else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
			std::snprintf(escape, sizeof escape, "\\u%04x", next);
			out += escape;
			++i;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

void print_json(const json &document)
{
	print_line(json_text(document, 2));
}

bool plain_text(std::string_view text)
{
	for (size_t i = 0; i < text.size();) {
		size_t n = platform::printable_length(text.substr(i));
		if (n == 0)
			return false;
		i += n;
	}
	return true;
}

std::string escaped(std::string_view text)
{
	std::string out(platform::printable_size(text), '\0');
	out.resize(platform::write_printable(text, out.data(), out.size()));
	return out;
}

std::string text_or_dash(const char *field)
{
	return field != nullptr && *field != '\0' ? escaped(field) : std::string("-");
}

json json_or_null(const char *field)
{
	return field != nullptr ? json(field) : json(nullptr);
}

} // namespace fedfs::tool
