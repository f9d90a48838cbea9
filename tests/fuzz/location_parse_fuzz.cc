// SPDX-License-Identifier: MIT
// nsdb_parse on arbitrary location strings: no crash, no leak, the split at
// the last colon, the caller's strings unchanged, and memory within a small
// multiple of the input.
#include <fedfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/alloc_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// Newline-separated strings, each a location "SERVER:PATH".
	std::string input(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> texts;
	for (std::size_t at = 0; at <= input.size();) {
		std::size_t nl = input.find('\n', at);
		std::string piece = input.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		texts.push_back(piece.substr(0, std::strlen(piece.c_str())));
		if (nl == std::string::npos)
			break;
		at = nl + 1;
	}
	if (texts.size() > 256)
		return 0;
	std::vector<std::vector<char>> copies;
	std::vector<char *> strings;
	for (const auto &t : texts) {
		copies.emplace_back(t.begin(), t.end());
		copies.back().push_back('\0');
	}
	for (auto &c : copies)
		strings.push_back(c.data());

	nsdb_entry **list;
	{
		fedfs::fuzz::allocation_budget budget(size, 8, 64 * strings.size() + 4096);
		list = nsdb_parse(static_cast<int>(strings.size()), strings.data());
	}
	bool all_have_colon = true;
	for (std::size_t i = 0; i < texts.size(); ++i) {
		if (texts[i] != strings[i])
			std::abort(); // a caller's string changed
		all_have_colon = all_have_colon && texts[i].find(':') != std::string::npos;
	}
	if ((list != nullptr) != all_have_colon)
		std::abort();
	if (list == nullptr)
		return 0;
	for (std::size_t i = 0; i < texts.size(); ++i) {
		std::size_t colon = texts[i].rfind(':');
		if (list[i]->host != texts[i].substr(0, colon) ||
		    list[i]->path != texts[i].substr(colon + 1))
			std::abort();
	}
	if (list[texts.size()] != nullptr)
		std::abort();
	nsdb_free(static_cast<int>(texts.size()), list);
	return 0;
}
