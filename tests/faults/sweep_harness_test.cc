// SPDX-License-Identifier: MIT
// The sweep harness finds what it is there to find: toy calls, each with one
// known fault on a failure path, are swept and must be reported; the sound
// one must not.
#include "tests/faults/sweep.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fedfs::test::sweep {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;

template <class T>
T *escape(T *p)
{
	asm volatile("" : : "g"(p) : "memory");
	return p;
}

// Each toy makes "ab" in *out from two allocations and returns 0, or -10
// when memory runs out; all but sound() get one failure path wrong.
int sound(char **out)
{
	char *a = escape(static_cast<char *>(std::malloc(4)));
	if (a == nullptr)
		return -10;
	char *b = escape(static_cast<char *>(std::malloc(4)));
	if (b == nullptr) {
		std::free(a);
		return -10;
	}
	std::free(b);
	std::strcpy(a, "ab");
	*out = a;
	return 0;
}

int leaks_on_failure(char **out)
{
	char *a = escape(static_cast<char *>(std::malloc(4)));
	if (a == nullptr)
		return -10;
	char *b = escape(static_cast<char *>(std::malloc(4)));
	if (b == nullptr)
		return -10; // a is lost
	std::free(b);
	std::strcpy(a, "ab");
	*out = a;
	return 0;
}

int wrong_code(char **out)
{
	char *a = escape(static_cast<char *>(std::malloc(4)));
	if (a == nullptr)
		return -1;
	std::strcpy(a, "ab");
	*out = a;
	return 0;
}

int unchecked(char **out)
{
	char *a = escape(static_cast<char *>(std::malloc(4)));
	std::strcpy(a, "ab"); // crashes when the allocation failed
	*out = a;
	return 0;
}

int clears_out_on_failure(char **out)
{
	*out = nullptr;
	return sound(out);
}

scenario toy(const char *name, int (*f)(char **))
{
	return {name, {}, [f](run &r) {
			char *out = untouched<char *>();
			int rc = f(&out);
			r.quietly([&] {
				r.expect_code(rc, 0, -10);
				if (rc == 0)
					r.expect(out != nullptr && std::strcmp(out, "ab") == 0,
						 "wrong text handed out");
				else
					r.expect(out == untouched<char *>(),
						 "out-parameter written though nothing was handed out");
			});
			if (rc == 0)
				std::free(out);
		}};
}

TEST(SweepHarness, ASoundCallHasNoFinding)
{
	EXPECT_THAT(findings_of(toy("sound", sound)), IsEmpty());
}

TEST(SweepHarness, ALeakOnAFailurePathIsFound)
{
	// (Under AddressSanitizer, LeakSanitizer adds a finding of its own.)
	EXPECT_THAT(findings_of(toy("leaks", leaks_on_failure)),
		    IsSupersetOf({AllOf(HasSubstr("N=2"), HasSubstr("only the Nth"),
					HasSubstr("still live: #1 (4 bytes)")),
				  AllOf(HasSubstr("N=2"), HasSubstr("from the Nth on"),
					HasSubstr("still live"))}));
}

TEST(SweepHarness, AWrongResultCodeIsFound)
{
	auto found = findings_of(toy("wrong code", wrong_code));
	ASSERT_EQ(found.size(), 2u);
	EXPECT_THAT(found[0], AllOf(HasSubstr("N=1"), HasSubstr("returned -1"),
				    HasSubstr("struck in the library"),
				    HasSubstr("asked for by")));
}

TEST(SweepHarness, ACrashIsFoundWithItsRun)
{
	auto found = findings_of(toy("unchecked", unchecked));
	ASSERT_EQ(found.size(), 1u);
	// A plain build dies of the signal; AddressSanitizer reports and exits.
	EXPECT_THAT(found[0], AllOf(HasSubstr("only the Nth N=1"),
				    Not(HasSubstr("ended early"))));
}

TEST(SweepHarness, AnOutParameterWrittenOnFailureIsFound)
{
	auto found = findings_of(toy("clears out", clears_out_on_failure));
	ASSERT_FALSE(found.empty());
	EXPECT_THAT(found[0], HasSubstr("out-parameter written"));
}

} // namespace
} // namespace fedfs::test::sweep
