// SPDX-License-Identifier: MIT
// The two result caches: lifetimes, replacement in place, expiry by finds,
// flushes, deep copies, and several threads at once.  Both caches are one
// mechanism, so the shared behaviour runs as a typed test over both.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fedfs.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"
#include "nsdb/record_arrays.h"
#include "nsdb/result_cache.h"
#include "nsdb/shard_lock.h"
#include "platform/clock.h"
#include "platform/invariant.h"
#include "tests/support/fake_clock.h"
#include "tests/support/query_support.h"
#include "tests/support/record_values.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

struct node_seen {
	std::string host;
	int port;
	std::time_t timestamp;
	bool operator==(const node_seen &) const = default;
};

// The NCE cache seen through its internal interface.
struct nce_cache_ops {
	using value = nce_value;
	static constexpr int lifetime = 300;

	static std::vector<value> records(const std::string &tag, int n)
	{
		std::vector<value> out;
		for (int i = 0; i < n; ++i) {
			std::string dn = "ou=" + tag + std::to_string(i) + ",o=x";
			out.push_back({"o=x", "ou=" + tag + std::to_string(i), dn});
		}
		return out;
	}
	static void store(const std::string &host, int port, const std::vector<value> &v)
	{
		auto array = make_nces(v);
		nsdb::cache_nces(host.c_str(), port, array.count(), array.get());
	}
	static std::optional<std::vector<value>> find(const std::string &host, int port)
	{
		auto *untouched = reinterpret_cast<nce_entry **>(0x1);
		nce_entry **out = untouched;
		int n = nsdb::list_nces_cache(host.c_str(), port, &out);
		if (n == 0) {
			EXPECT_EQ(out, untouched) << "a miss leaves the out-parameter alone";
			return std::nullopt;
		}
		auto values = nce_values(n, out);
		nsdb::release_records(n, out);
		return values;
	}
	static void flush(const std::string &host, int port)
	{
		nce_cache_flush(host.c_str(), port);
	}
	static std::vector<node_seen> nodes()
	{
		std::vector<node_seen> out;
		for (const auto &n : nsdb::nce_cache_contents())
			out.push_back({n.host, n.port, n.timestamp});
		return out;
	}
};

// The lookup cache, for one FSN UUID per NSDB.
struct lookup_cache_ops {
	using value = fsl_value;
	static constexpr int lifetime = 60;
	static constexpr const char *fsn = "0d5f6c7e-0000-4000-8000-000000000001";

	static std::vector<value> records(const std::string &tag, int n)
	{
		std::vector<value> out;
		for (int i = 0; i < n; ++i)
			out.push_back({tag + "-server", "/export/" + std::to_string(i),
				       tag + "-fsl-" + std::to_string(i), std::nullopt,
				       "a,b"});
		return out;
	}
	static void store(const std::string &host, int port, const std::vector<value> &v)
	{
		auto array = make_fsls(v);
		nsdb::cache_nsdb(host.c_str(), port, fsn, array.count(), array.get());
	}
	static std::optional<std::vector<value>> find(const std::string &host, int port)
	{
		auto *untouched = reinterpret_cast<nsdb_entry **>(0x1);
		nsdb_entry **out = untouched;
		int n = nsdb::nsdb_lookup_cache(host.c_str(), port, fsn, &out);
		if (n == 0) {
			EXPECT_EQ(out, untouched) << "a miss leaves the out-parameter alone";
			return std::nullopt;
		}
		auto values = fsl_values(n, out);
		nsdb::release_records(n, out);
		return values;
	}
	static void flush(const std::string &host, int port)
	{
		nsdb_lookup_flush(host.c_str(), port, fsn);
	}
	static std::vector<node_seen> nodes()
	{
		std::vector<node_seen> out;
		for (const auto &n : nsdb::lookup_cache_contents())
			out.push_back({n.host, n.port, n.timestamp});
		return out;
	}
};

template <class Ops>
class result_cache_test : public ::testing::Test {
protected:
	void SetUp() override { empty_result_caches(); }
	void TearDown() override { empty_result_caches(); }

	fake_clock clock;
	const std::time_t t0 = clock.now();
};

using both_caches = ::testing::Types<nce_cache_ops, lookup_cache_ops>;
TYPED_TEST_SUITE(result_cache_test, both_caches);

TYPED_TEST(result_cache_test, StoreOfNothingAddsNoNode)
{
	TypeParam::store("nsdb.example", 389, {});
	EXPECT_TRUE(TypeParam::nodes().empty());
	EXPECT_FALSE(TypeParam::find("nsdb.example", 389));
}

TYPED_TEST(result_cache_test, FindHandsOutCopiesThatShareNothing)
{
	auto expected = TypeParam::records("a", 2);
	TypeParam::store("nsdb.example", 389, expected);
	// The caller's array was released by store()'s helper right after the
	// store; the cache still answers with its own copy, twice.
	EXPECT_EQ(TypeParam::find("nsdb.example", 389), expected);
	EXPECT_EQ(TypeParam::find("nsdb.example", 389), expected);
}

TYPED_TEST(result_cache_test, SecondStoreReplacesTheEntryOfItsKey)
{
	TypeParam::store("a.example", 389, TypeParam::records("a", 1));
	TypeParam::store("b.example", 389, TypeParam::records("b", 1));
	TypeParam::store("c.example", 389, TypeParam::records("c", 1));
	this->clock.advance(5);
	auto second = TypeParam::records("b-again", 3);
	TypeParam::store("b.example", 389, second);

	// The replacement is the newest entry: it expires after the others.
	std::vector<node_seen> expected{{"a.example", 389, this->t0},
					{"c.example", 389, this->t0},
					{"b.example", 389, this->t0 + 5}};
	EXPECT_EQ(TypeParam::nodes(), expected);
	EXPECT_EQ(TypeParam::find("b.example", 389), second);
}

TYPED_TEST(result_cache_test, FreshWhileTheAgeIsBelowTheLifetime)
{
	auto records = TypeParam::records("a", 1);
	TypeParam::store("nsdb.example", 389, records);

	this->clock.advance(TypeParam::lifetime - 1);
	EXPECT_EQ(TypeParam::find("nsdb.example", 389), records);

	this->clock.advance(1);
	EXPECT_FALSE(TypeParam::find("nsdb.example", 389));
	EXPECT_TRUE(TypeParam::nodes().empty()) << "the stale node sought is removed";
}

// A step of the wall clock, back or forward, by far more than a lifetime:
// an entry still lives exactly its lifetime of time passed.
TYPED_TEST(result_cache_test, WallClockStepsChangeNoLifetime)
{
	auto records = TypeParam::records("a", 1);
	for (std::time_t step : {-100000, 100000}) {
		SCOPED_TRACE(step);
		TypeParam::store("nsdb.example", 389, records);
		this->clock.step_wall(step);
		this->clock.advance(TypeParam::lifetime - 1);
		EXPECT_EQ(TypeParam::find("nsdb.example", 389), records)
			<< "no step makes an entry stale early";
		TypeParam::store("other.example", 389, records);
		this->clock.advance(1);
		EXPECT_FALSE(TypeParam::find("nsdb.example", 389)) << "nor keeps it fresh longer";
		EXPECT_EQ(TypeParam::find("other.example", 389), records);
		TypeParam::flush("other.example", 389);
	}
}

// Stale entries go as later stores and finds pass, oldest first, without
// anyone asking for their keys.
TYPED_TEST(result_cache_test, StaleEntriesDoNotPileUp)
{
	constexpr int keys = 300;
	auto host = [](const char *tag, int i) { return tag + std::to_string(i); };
	auto records = TypeParam::records("r", 1);
	for (int i = 0; i < keys; ++i)
		TypeParam::store(host("old", i), 389, records);
	this->clock.advance(TypeParam::lifetime);
	for (int i = 0; i < 10 * keys; ++i)
		TypeParam::store(host("new", i), 389, records);
	auto nodes = TypeParam::nodes();
	EXPECT_EQ(nodes.size(), 10u * keys) << "every stale entry went as stores passed";
	EXPECT_EQ(nodes.front().host, "new0");

	this->clock.advance(TypeParam::lifetime);
	for (int i = 0; i < 20 * keys; ++i)
		EXPECT_FALSE(TypeParam::find(host("missing", i), 389));
	EXPECT_TRUE(TypeParam::nodes().empty()) << "and as finds passed";
}

// Many keys in one table: removals from the middle of a run of colliding
// keys must leave every other key findable.
TYPED_TEST(result_cache_test, ManyKeysStayFindableAcrossFlushes)
{
	constexpr int keys = 5000;
	auto records = [](int i) { return TypeParam::records("k" + std::to_string(i), 1 + i % 2); };
	for (int i = 0; i < keys; ++i)
		TypeParam::store("h" + std::to_string(i), 389, records(i));
	for (int i = 0; i < keys; i += 3)
		TypeParam::flush("h" + std::to_string(i), 389);
	int wrong = 0;
	for (int i = 0; i < keys; ++i) {
		auto got = TypeParam::find("h" + std::to_string(i), 389);
		if (i % 3 == 0 ? got.has_value() : got != records(i))
			++wrong;
	}
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(TypeParam::nodes().size(), static_cast<std::size_t>(keys - (keys + 2) / 3));
}

TYPED_TEST(result_cache_test, FlushRemovesItsKeyWhateverTheAge)
{
	TypeParam::store("a.example", 389, TypeParam::records("a", 1));
	TypeParam::store("b.example", 389, TypeParam::records("b", 1));

	TypeParam::flush("unknown.example", 389);
	TypeParam::flush("a.example", 390);
	EXPECT_EQ(TypeParam::nodes().size(), 2u) << "unknown keys change nothing";

	this->clock.advance(TypeParam::lifetime * 10);
	TypeParam::flush("a.example", 389);
	std::vector<node_seen> left{{"b.example", 389, this->t0}};
	EXPECT_EQ(TypeParam::nodes(), left);
}

TYPED_TEST(result_cache_test, HostsAndPortsAreComparedExactly)
{
	auto lower = TypeParam::records("lower", 1);
	auto upper = TypeParam::records("upper", 1);
	auto other_port = TypeParam::records("port", 1);
	TypeParam::store("nsdb.example", 389, lower);
	TypeParam::store("NSDB.example", 389, upper);
	TypeParam::store("nsdb.example", 636, other_port);

	EXPECT_EQ(TypeParam::nodes().size(), 3u);
	EXPECT_EQ(TypeParam::find("nsdb.example", 389), lower);
	EXPECT_EQ(TypeParam::find("NSDB.example", 389), upper);
	EXPECT_EQ(TypeParam::find("nsdb.example", 636), other_port);
	EXPECT_FALSE(TypeParam::find("nsdb.example.", 389));
}

// Several threads storing, finding and flushing the same few keys while the
// clock moves: every hit must be one complete list that was stored for its
// key.  Run under AddressSanitizer this also shows no node is used after its
// release and nothing is released twice.
TYPED_TEST(result_cache_test, ThreadsStoringFindingAndFlushingAtOnce)
{
	constexpr int threads = 4;
	constexpr int rounds = 3000;
	const std::vector<std::string> hosts{"h0", "h1", "h2"};
	std::atomic<int> wrong{0};
	std::atomic<int> hits{0};

	auto worker = [&](int id) {
		for (int i = 0; i < rounds; ++i) {
			// Five rounds in a row work on one key and make each of the
			// five operations once, so a thread that happens to run
			// alone still stores before some of its finds and hits.
			const std::string &host = hosts[(i / 5 + id) % hosts.size()];
			int n = 1 + (i + id) % 3;
			switch ((i * 7 + id) % 5) {
			case 0:
			case 1:
				TypeParam::store(host, 389, TypeParam::records(host, n));
				break;
			case 2:
				TypeParam::flush(host, 389);
				break;
			case 3:
				if (id == 0)
					this->clock.advance(1);
				[[fallthrough]];
			default:
				if (auto got = TypeParam::find(host, 389)) {
					hits.fetch_add(1);
					int size = static_cast<int>(got->size());
					if (size < 1 || size > 3 ||
					    *got != TypeParam::records(host, size))
						wrong.fetch_add(1);
				}
			}
		}
	};
	on_threads(threads, worker);

	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(hits.load(), 0);
	EXPECT_LE(TypeParam::nodes().size(), hosts.size()) << "one node per key";
}

// Hits racing stores, flushes and expiries of the same few keys, on more
// threads than a shard has reader slots, so that some share one: every hit,
// copied out or read in place, must be one whole entry as one store made
// it.  Under ThreadSanitizer and AddressSanitizer this also shows that no
// hit reads a table while a writer changes it, or an entry after its
// release.
TEST(result_cache_race_test, HitsRacingWritersOfTheirKeysSeeWholeEntries)
{
	static constinit nsdb::result_cache<nce_entry, 300> cache;
	fake_clock clock;
	constexpr int threads = nsdb::shard_lock::reader_slots + 4;
	constexpr int rounds = 2000;
	const std::vector<std::string> hosts{"h0", "h1", "h2", "h3"};
	std::atomic<int> torn{0};
	std::atomic<int> hits{0};

	// The n records of one store, each field naming the store, n and its
	// place.
	auto made = [](const std::string &tag, std::size_t n) {
		std::vector<nce_value> out;
		for (std::size_t i = 0; i < n; ++i) {
			std::string stamp = tag + "/" + std::to_string(n) + "/" + std::to_string(i);
			out.push_back({stamp + "#c", stamp + "#p", stamp + "#d"});
		}
		return out;
	};
	auto check = [&](const std::vector<nce_value> &got) {
		hits.fetch_add(1);
		const std::string tag = got.empty() ? "" : got[0].context.substr(0, got[0].context.find('/'));
		if (got.empty() || got != made(tag, got.size()))
			torn.fetch_add(1);
	};

	auto worker = [&](int id) {
		for (int r = 0; r < rounds; ++r) {
			const nsdb::cache_key key{hosts[(r / 3 + id) % hosts.size()], 389, {}};
			switch ((r * 7 + id) % 6) {
			case 0: {
				auto records = make_nces(
					made(std::to_string(id) + "." + std::to_string(r), 1 + r % 3));
				cache.store(key, records.count(), records.get());
				break;
			}
			case 1:
				cache.flush(key);
				break;
			case 2: {
				std::vector<nce_value> got;
				std::vector<std::string> fields;
				int n = cache.read(key, [&](char *nce_entry::*, std::string_view text) {
					fields.emplace_back(text);
				});
				for (std::size_t f = 0; f + 2 < fields.size(); f += 3)
					got.push_back({fields[f], fields[f + 1], fields[f + 2]});
				if (n > 0)
					check(fields.size() == 3 * std::size_t(n) ? got
										: std::vector<nce_value>{});
				break;
			}
			case 3:
				// Entries live 300 s: a few rounds later they are stale.
				if (id == 0)
					clock.advance(100);
				[[fallthrough]];
			default: {
				nce_entry **out = nullptr;
				if (int n = cache.find(key, &out); n > 0) {
					check(nce_values(n, out));
					nsdb::release_records(n, out);
				}
			}
			}
		}
	};
	on_threads(threads, worker);

	EXPECT_EQ(torn.load(), 0);
	EXPECT_GT(hits.load(), 0);
	EXPECT_LE(cache.summary().size(), hosts.size()) << "one entry per key";
	for (const std::string &host : hosts)
		cache.flush({host, 389, {}});
}

class lookup_cache_test : public ::testing::Test {
protected:
	void SetUp() override { empty_result_caches(); }
	void TearDown() override { empty_result_caches(); }
	fake_clock clock;
};

std::optional<std::vector<fsl_value>> find_fsn(const char *fsn)
{
	nsdb_entry **out = nullptr;
	int n = nsdb::nsdb_lookup_cache("nsdb.example", 389, fsn, &out);
	if (n == 0)
		return std::nullopt;
	auto values = fsl_values(n, out);
	nsdb::release_records(n, out);
	return values;
}

TEST_F(lookup_cache_test, TwoFsnsOfOneNsdbAreTwoEntries)
{
	auto one = make_fsls({{"s1", "/one", "fsl-1", {}, {}}});
	auto two = make_fsls({{"s2", "/two", "fsl-2", {}, {}}});
	nsdb::cache_nsdb("nsdb.example", 389, "fsn-one", one.count(), one.get());
	nsdb::cache_nsdb("nsdb.example", 389, "fsn-two", two.count(), two.get());

	EXPECT_EQ(find_fsn("fsn-one"), fsl_values(one.count(), one.get()));
	EXPECT_EQ(find_fsn("fsn-two"), fsl_values(two.count(), two.get()));

	nsdb_lookup_flush("nsdb.example", 389, "fsn-one");
	EXPECT_FALSE(find_fsn("fsn-one"));
	EXPECT_TRUE(find_fsn("fsn-two"));
}

// A UUID is one key in either letter case: stored lower-cased, found,
// replaced and flushed through any spelling.
TEST_F(lookup_cache_test, UuidsAreOneKeyInEitherCase)
{
	const char *upper = "A823A0B2-1C35-11E0-9F8D-000C29DD4E3B";
	const char *lower = "a823a0b2-1c35-11e0-9f8d-000c29dd4e3b";
	const char *mixed = "a823A0b2-1C35-11e0-9f8D-000c29dd4E3b";
	auto first = make_fsls({{"s1", "/one", "fsl-1", {}, {}}});
	auto second = make_fsls({{"s2", "/two", "fsl-2", {}, {}}});
	nsdb::cache_nsdb("nsdb.example", 389, upper, first.count(), first.get());
	for (const char *spelling : {upper, lower, mixed})
		EXPECT_EQ(find_fsn(spelling), fsl_values(first.count(), first.get())) << spelling;

	nsdb::cache_nsdb("nsdb.example", 389, mixed, second.count(), second.get());
	auto nodes = nsdb::lookup_cache_contents();
	ASSERT_EQ(nodes.size(), 1u) << "a store through another spelling replaces the entry";
	EXPECT_EQ(nodes[0].fsnuuid, lower);
	EXPECT_EQ(find_fsn(upper), fsl_values(second.count(), second.get()));

	nsdb_lookup_flush("nsdb.example", 389, lower);
	for (const char *spelling : {upper, lower, mixed})
		EXPECT_FALSE(find_fsn(spelling)) << spelling;
	EXPECT_FALSE(find_fsn("b823a0b2-1c35-11e0-9f8d-000c29dd4e3b"));
}

TEST_F(lookup_cache_test, NullFieldsStayNull)
{
	std::vector<fsl_value> records{
		{{}, {}, {}, {}, {}},
		{"host", {}, {}, "share", {}},
		{{}, "/path", "fsl", {}, "note"},
	};
	auto array = make_fsls(records);
	nsdb::cache_nsdb("nsdb.example", 389, "fsn", array.count(), array.get());
	EXPECT_EQ(find_fsn("fsn"), records);
}

TEST_F(lookup_cache_test, CallersChangesAfterAStoreDoNotReachTheCache)
{
	auto array = make_fsls({{"server", "/export", "fsl", {}, {}}});
	nsdb::cache_nsdb("nsdb.example", 389, "fsn", array.count(), array.get());
	std::free(array.get()[0]->host);
	array.get()[0]->host = dup_cstr("changed");

	nsdb_entry **out = nullptr;
	ASSERT_EQ(nsdb::nsdb_lookup_cache("nsdb.example", 389, "fsn", &out), 1);
	EXPECT_STREQ(out[0]->host, "server");
	EXPECT_NE(out[0]->host, array.get()[0]->host);
	std::free(out[0]->path);
	out[0]->path = nullptr;
	nsdb::release_records(1, out);

	auto again = find_fsn("fsn");
	ASSERT_TRUE(again);
	EXPECT_EQ((*again)[0].path, "/export") << "releasing a copy leaves the node";
}

// Without a test's clock the caches read the monotonic clock, not the wall
// clock (whose seconds since 1970 lie far from it).
TEST(cache_clock_test, IsTheMonotonicClock)
{
	timespec before{}, after{};
	clock_gettime(CLOCK_MONOTONIC, &before);
	const std::time_t read = platform::monotonic_seconds();
	clock_gettime(CLOCK_MONOTONIC, &after);
	// The coarse clock may lag the precise one by a tick.
	EXPECT_GE(read, before.tv_sec - 1);
	EXPECT_LE(read, after.tv_sec);
}

// The internal library the tests link checks the invariants of the caches
// and locks (so every test of them checks them too), and a broken one ends
// the process with the statement that broke.
TEST(invariant_test, TheTestsLibraryChecksAndABrokenOneAborts)
{
	ASSERT_TRUE(platform::invariants_checked);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const int entries = 0;
	EXPECT_DEATH(FEDFS_INVARIANT(entries > 0), "invariant broken: entries > 0");
}

TEST(copy_records_test, EdgesOfTheDeepCopy)
{
	nce_entry **empty = nsdb::copy_ncelist(0, nullptr);
	ASSERT_NE(empty, nullptr) << "an empty copy is still a valid array";
	nsdb::release_records(0, empty);

	EXPECT_EQ(nsdb::copy_ncelist(2, nullptr), nullptr);
	nsdb_entry *holes[2] = {nullptr, nullptr};
	EXPECT_EQ(nsdb::copy_nsdblist(2, holes), nullptr);

	auto nces = make_nces({{"o=x", "", "o=x"}, {"o=x", "ou=a", "ou=a,o=x"}});
	nce_entry **copy = nsdb::copy_ncelist(nces.count(), nces.get());
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(nce_values(2, copy), nce_values(2, nces.get()));
	EXPECT_NE(copy[1]->dn, nces.get()[1]->dn);
	nsdb::release_records(2, copy);
}

} // namespace
} // namespace fedfs::test
