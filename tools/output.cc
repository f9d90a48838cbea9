#include "output.h"

#include <algorithm>
#include <cstdio>

namespace fedfs::tool {

text_table::text_table(std::vector<std::string> headers)
{
	rows_.push_back(std::move(headers));
}

void text_table::add(std::vector<std::string> row)
{
	row.resize(rows_.front().size());
	rows_.push_back(std::move(row));
	++rows_added_;
}

void text_table::print() const
{
	std::vector<size_t> widths(rows_.front().size(), 0);
	for (const auto &row : rows_)
		for (size_t i = 0; i < row.size(); ++i)
			widths[i] = std::max(widths[i], row[i].size());
	for (const auto &row : rows_) {
		std::string line;
		for (size_t i = 0; i < row.size(); ++i) {
			line += row[i];
			if (i + 1 < row.size())
				line.append(widths[i] - row[i].size() + 2, ' ');
		}
		print_line(line);
	}
	if (rows_added_ == 0)
		print_line("(none)");
}

void print_fields(const std::vector<std::pair<std::string, std::string>> &fields)
{
	size_t width = 0;
	for (const auto &f : fields)
		width = std::max(width, f.first.size());
	for (const auto &f : fields)
		print_line(f.first + std::string(width - f.first.size() + 2, ' ') + f.second);
}

void print_line(const std::string &text)
{
	std::fwrite(text.data(), 1, text.size(), stdout);
	std::fputc('\n', stdout);
}

void print_json(const json &document)
{
	print_line(document.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string text_or_dash(const char *field)
{
	return field != nullptr && *field != '\0' ? std::string(field) : std::string("-");
}

json json_or_null(const char *field)
{
	return field != nullptr ? json(field) : json(nullptr);
}

} // namespace fedfs::tool
