// SPDX-License-Identifier: MIT
// The exact text of referral summaries, from standard output.
#include <fedfs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/nfs4_records.h"

namespace {

using fedfs::test::location_parts;
using fedfs::test::nfs4_records;

std::string summary_of(fs_locations4 *locs)
{
	testing::internal::CaptureStdout();
	print_referral_summary(locs);
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

TEST(Nfs4ReferralSummary, ExactText)
{
	const std::string nul_component("a\0b", 3);
	const struct {
		const char *why;
		std::vector<location_parts> locations;
		std::string expected;
	} cases[] = {
		{"no locations", {}, "\n"},
		{"neither servers nor components", {{{}, {}}}, ":/\n"},
		{"two servers and a root path", {{{"s1", "s2"}, {"export", "home"}}},
		 "s1,s2:/export/home\n"},
		{"an empty server", {{{"a", "", "b"}, {"p"}}}, "a,,b:/p\n"},
		{"an empty component", {{{"s"}, {"x", "", "z"}}}, "s:/x//z\n"},
		{"a component holding a NUL byte", {{{"s"}, {"x", nul_component}}}, "s:/x/\n"},
		{"two locations", {{{"a"}, {"export"}}, {{"b"}, {}}}, "a:/export\nb:/\n"},
		{"percent signs are text", {{{"s%d"}, {"%s%n"}}}, "s%d:/%s%n\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		nfs4_records records;
		fs_locations4 locs = records.locations({"fs", "root"}, c.locations);
		EXPECT_EQ(summary_of(&locs), c.expected);
	}
	EXPECT_EQ(summary_of(nullptr), "NULL\n");
}

} // namespace
