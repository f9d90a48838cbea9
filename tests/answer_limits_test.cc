// SPDX-License-Identifier: MIT
// What a hostile NSDB can send is bounded: a resolution, an NCE discovery
// and a listing each end with an error that names the limit they met (the
// entries, attribute values and bytes of the answer, the pages of a paged
// search, a page brought again, the time of the whole call), nothing of
// such an answer is cached, and the plain calls keep no session of it.
// Against the hostile responder of tests/support/hostile_nsdb.h.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/kept_sessions.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "tests/support/hostile_nsdb.h"
#include "tests/support/log_capture.h"
#include "tests/support/query_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

using nsdb::unique_ldap;

constexpr const char *fsn = "0f5e0000-0000-4000-8000-00000000cafe";

class AnswerLimits : public ::testing::Test {
protected:
	void SetUp() override
	{
		empty_result_caches();
		nsdb::close_kept_sessions();
	}
	void TearDown() override
	{
		empty_result_caches();
		nsdb::close_kept_sessions();
	}

	static unique_ldap session_to(const hostile_nsdb &server, long limit_ms = -1)
	{
		LDAP *raw = nullptr;
		EXPECT_EQ(nsdb_connect_ext(server.host().c_str(), server.port(), nullptr, nullptr,
					   &raw),
			  LDAP_SUCCESS);
		if (raw != nullptr && limit_ms > 0) {
			const struct timeval limit{limit_ms / 1000, limit_ms % 1000 * 1000};
			ldap_set_option(raw, LDAP_OPT_TIMEOUT, &limit);
		}
		return unique_ldap(raw);
	}

	static std::string logged(const log_capture &log)
	{
		std::string out;
		for (const log_line &line : log.lines())
			out += line.text;
		return out;
	}

	scoped_repository repository_;
};

TEST_F(AnswerLimits, AResolutionPastItsLimitsFailsNamingThemAndIsNotCached)
{
	const struct {
		const char *name;
		hostile_answers answers;
		const char *says;
	} cases[] = {
		{"200,000 FSLs", {.fsls = 200'000},
		 "holds more than 10000 entries, the limit of one resolution"},
		{"160,000 fedfsAnnotation attributes in one FSL",
		 {.fsls = 1, .annotation_attributes = 160'000},
		 "holds more than 100000 attribute values, the limit of one resolution"},
		{"40 FSLs with a value of a megabyte each", {.fsls = 40, .big_value = 1 << 20},
		 "holds more than 32 MiB, the limit of one resolution"},
		{"one value of 40 MiB", {.fsls = 1, .big_value = 40 << 20},
		 "holds one message of more than 32 MiB, the limit of one resolution"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		hostile_nsdb server(c.answers);
		log_capture log;
		{
			unique_ldap ld = session_to(server);
			const struct timeval timeout{60, 0};
			int count = -1;
			nsdb_entry **out = nullptr;
			EXPECT_EQ(nsdb_lookup_ext(ld.get(), &timeout, fsn, 0, &count, &out),
				  LDAP_SIZELIMIT_EXCEEDED);
			EXPECT_EQ(count, 0);
			EXPECT_EQ(out, nullptr);
			nsdb_free(count, out);
		}
		EXPECT_NE(logged(log).find(std::string("nsdb_lookup: the NSDB's answer ") + c.says),
			  std::string::npos)
			<< logged(log);

		nsdb_entry **out = nullptr;
		EXPECT_EQ(nsdb_lookup(server.host().c_str(), server.port(), fsn, 0, &out), 0);
		EXPECT_EQ(out, nullptr);
		EXPECT_TRUE(nsdb::lookup_cache_contents().empty());
		// The server may be sending still: the plain call keeps no session.
		EXPECT_EQ(nsdb::idle_kept_sessions(server.host().c_str(), server.port()), 0u);
	}
}

TEST_F(AnswerLimits, AnnotationsOfRepeatedAttributesAreJoinedInOrder)
{
	hostile_nsdb server({.fsls = 1, .annotation_attributes = 3, .annotation_values = 2});
	unique_ldap ld = session_to(server);
	int count = 0;
	nsdb_entry **out = nullptr;
	ASSERT_EQ(nsdb_lookup_ext(ld.get(), nullptr, fsn, 0, &count, &out), LDAP_SUCCESS);
	ASSERT_EQ(count, 1);
	EXPECT_STREQ(out[0]->annotations, "note-0,note-0,note-1,note-1,note-2,note-2");
	nsdb_free(count, out);
}

TEST_F(AnswerLimits, AnNceDiscoveryPastItsLimitsFailsAndIsNotCached)
{
	hostile_nsdb server({.nce_values = 20'000});
	log_capture log;
	{
		unique_ldap ld = session_to(server);
		int count = -1;
		nce_entry **out = nullptr;
		EXPECT_EQ(list_nces_ext(ld.get(), &count, &out), LDAP_SIZELIMIT_EXCEEDED);
		EXPECT_EQ(out, nullptr);
	}
	EXPECT_NE(logged(log).find("list_nces: the NSDB's answer holds more than 10000 attribute "
				   "values, the limit of one NCE discovery"),
		  std::string::npos)
		<< logged(log);
	nce_entry **out = nullptr;
	EXPECT_EQ(list_nces(server.host().c_str(), server.port(), &out), 0);
	EXPECT_TRUE(nsdb::nce_cache_contents().empty());
	EXPECT_EQ(nsdb::idle_kept_sessions(server.host().c_str(), server.port()), 0u);
}

TEST_F(AnswerLimits, AListingThatWouldNeverEndIsStopped)
{
	{
		// A cookie every time: the pages of one paged search run out, and
		// the listing ends with the FSNs that came, as at a server's own
		// size limit.
		hostile_nsdb endless({.fsns_per_page = 1});
		log_capture log;
		unique_ldap ld = session_to(endless);
		int count = 0;
		char **out = nullptr;
		EXPECT_EQ(list_fsns_ext(ld.get(), "ou=fedfs,o=hostile", &count, &out),
			  LDAP_SIZELIMIT_EXCEEDED);
		EXPECT_GE(count, 20'000);
		free_fsns(count, out);
		EXPECT_NE(logged(log).find("list_fsns: the NSDB's answer takes more than 20000 "
					   "pages, the limit of one paged search; the listing ends "
					   "with the FSNs that came before"),
			  std::string::npos)
			<< logged(log);
	}
	{
		// The same page again and again.
		hostile_nsdb again({.fsns_per_page = 3, .same_page = true});
		log_capture log;
		unique_ldap ld = session_to(again);
		int count = 0;
		char **out = nullptr;
		EXPECT_EQ(list_fsns_ext(ld.get(), "ou=fedfs,o=hostile", &count, &out),
			  LDAP_PROTOCOL_ERROR);
		EXPECT_EQ(count, 0);
		EXPECT_NE(logged(log).find("list_fsns: the NSDB's answer brings the same page again "
					   "with the same paging cookie"),
			  std::string::npos)
			<< logged(log);
		EXPECT_EQ(list_fsns(again.host().c_str(), again.port(), "ou=fedfs,o=hostile", &out),
			  -1);
		EXPECT_EQ(again.searches() < 10, true) << again.searches();
	}
}

// Each answer comes within the limit of one operation, but the call, which
// takes many, does not end within it.
TEST_F(AnswerLimits, ACallOfManyAnswersEndsWithinOneTime)
{
	const hostile_answers slow{.naming_contexts = {"o=a", "o=b", "o=c"},
				   .fsls = 0,
				   .search_delay_ms = 400};
	{
		hostile_nsdb server(slow);
		log_capture log;
		unique_ldap ld = session_to(server);
		const struct timeval timeout{1, 0};
		int count = -1;
		nsdb_entry **out = nullptr;
		EXPECT_EQ(nsdb_lookup_ext(ld.get(), &timeout, fsn, 0, &count, &out), LDAP_TIMEOUT);
		EXPECT_EQ(out, nullptr);
		EXPECT_NE(logged(log).find("did not answer in full within 1 s, the time of the "
					   "whole call"),
			  std::string::npos)
			<< logged(log);
		EXPECT_LE(server.searches(), 3);
	}
	{
		// A listing whose pages come slowly, on a session whose operation
		// limit is a second.
		hostile_answers paged = slow;
		paged.search_delay_ms = 100;
		hostile_nsdb server(paged);
		log_capture log;
		unique_ldap ld = session_to(server, 1000);
		int count = 0;
		char **out = nullptr;
		EXPECT_EQ(list_fsns_ext(ld.get(), "ou=fedfs,o=a", &count, &out), LDAP_TIMEOUT);
		EXPECT_EQ(count, 0);
		EXPECT_LE(server.searches(), 12);
		EXPECT_NE(logged(log).find("list_fsns: the NSDB did not answer in full within 1 s"),
			  std::string::npos)
			<< logged(log);
	}
}

// The command says which of the library's limits stopped it, never the
// server's settings.
TEST_F(AnswerLimits, TheCommandNamesTheLimitThatStoppedIt)
{
	const struct {
		const char *name;
		hostile_answers answers;
		std::vector<std::string> args;
		std::string says;
	} cases[] = {
		{"endless pages", {.fsns_per_page = 1}, {"fsns", "--base", "ou=fedfs,o=hostile"},
		 "sent more than the library takes, which stopped the listing after 20001 FSNs: "
		 "list_fsns: the NSDB's answer takes more than 20000 pages, the limit of one "
		 "paged search"},
		{"the same page again", {.fsns_per_page = 2, .same_page = true},
		 {"fsns", "--base", "ou=fedfs,o=hostile"},
		 "failed: Protocol error (2): list_fsns: the NSDB's answer brings the same page "
		 "again"},
		{"20,000 FSLs", {.fsls = 20'000}, {"resolve", fsn},
		 "sent more than the library takes, which stopped the resolution of the FSN " +
			 std::string(fsn) +
			 ": nsdb_lookup: the NSDB's answer holds more than 10000 entries"},
		{"20,000 NCEs", {.nce_values = 20'000}, {"nces"},
		 "failed: Size limit exceeded (4): list_nces: the NSDB's answer holds more than "
		 "10000 attribute values, the limit of one NCE discovery"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		hostile_nsdb server(c.answers);
		tool_result r = run_fedfs(
			std::vector<std::string>{"--nsdb", server.host() + ":" + std::to_string(server.port())} +
			c.args);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("olcSizeLimit"), std::string::npos) << r.err;
	}
}

} // namespace
} // namespace fedfs::test
