// SPDX-License-Identifier: MIT
// Location strings split into FSL records.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fedfs.h"
#include "tests/support/alloc_fault.h"

namespace {

using location = std::pair<std::string, std::string>; // host, path

struct parse_case {
	const char *name;
	std::vector<const char *> strings;
	bool parses;
	std::vector<location> records;
};

// String literals: a call that wrote into them would fault.
const parse_case cases[] = {
	{"none", {}, true, {}},
	{"one", {"server:/export/home"}, true, {{"server", "/export/home"}}},
	{"two", {"a:/x", "b:/y"}, true, {{"a", "/x"}, {"b", "/y"}}},
	{"split at the last colon", {"host:1:/path"}, true, {{"host:1", "/path"}}},
	{"IPv6 server", {"[fe80::1]:/e"}, true, {{"[fe80::1]", "/e"}}},
	{"trailing colon gives an empty path", {"server:"}, true, {{"server", ""}}},
	{"leading colon gives an empty host", {":/export"}, true, {{"", "/export"}}},
	{"colon alone", {":"}, true, {{"", ""}}},
	{"no colon", {"server/export"}, false, {}},
	{"empty string", {""}, false, {}},
	{"one bad among several", {"a:/x", "b:/y", "bad", "c:/z"}, false, {}},
	{"bad last", {"a:/x", "b"}, false, {}},
	{"NULL string", {"a:/x", nullptr}, false, {}},
};

TEST(NsdbParse, Cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<char *> in;
		std::vector<std::string> before;
		for (const char *s : c.strings) {
			in.push_back(const_cast<char *>(s));
			before.push_back(s ? s : "(null)");
		}
		int count = static_cast<int>(in.size());
		fedfs::test::live_blocks made;
		nsdb_entry **list = nsdb_parse(count, in.data());
		for (std::size_t i = 0; i < in.size(); ++i)
			EXPECT_EQ(before[i], in[i] ? in[i] : "(null)");
		if (!c.parses) {
			EXPECT_EQ(list, nullptr);
			nsdb_free(count, list);
			EXPECT_EQ(made.left(), 0) << "records of a refused parse left live:"
						  << made.text();
			continue;
		}
		ASSERT_NE(list, nullptr);
		std::vector<location> got;
		for (int i = 0; i < count; ++i) {
			ASSERT_NE(list[i], nullptr);
			got.emplace_back(list[i]->host, list[i]->path);
			EXPECT_EQ(list[i]->fsluuid, nullptr);
			EXPECT_EQ(list[i]->share, nullptr);
			EXPECT_EQ(list[i]->annotations, nullptr);
		}
		EXPECT_EQ(list[count], nullptr);
		EXPECT_EQ(got, c.records);
		nsdb_free(count, list);
	}
}

TEST(NsdbParse, BadArguments)
{
	char *one[] = {const_cast<char *>("a:/x")};
	EXPECT_EQ(nsdb_parse(-1, one), nullptr);
	EXPECT_EQ(nsdb_parse(1, nullptr), nullptr);
	nsdb_entry **empty = nsdb_parse(0, nullptr);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty[0], nullptr);
	nsdb_free(0, empty);
}

TEST(NsdbParse, ExhaustedMemoryLeavesNothing)
{
	char *in[] = {const_cast<char *>("a:/x"), const_cast<char *>("b:/y"),
		      const_cast<char *>("c:/z")};
	// The array, then a record, its host and its path for each string.
	EXPECT_EQ(fedfs::test::walk_allocation_failures([&] {
			  nsdb_entry **list = nsdb_parse(3, in);
			  nsdb_free(3, list);
			  return list != nullptr;
		  }),
		  10);
}

} // namespace
