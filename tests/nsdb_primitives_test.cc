// SPDX-License-Identifier: MIT
// Attribute lists of new FSN and FSL entries, NFS URIs and UUIDs.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include "fedfs.h"
#include "tests/support/alloc_fault.h"

namespace {

using values = std::vector<std::string>;

struct attr {
	int op;
	std::string type;
	values vals;
	bool operator==(const attr &) const = default;
};

std::ostream &operator<<(std::ostream &os, const attr &a)
{
	os << "{" << a.op << ", " << a.type << ":";
	for (const auto &v : a.vals)
		os << " \"" << v << "\"";
	return os << "}";
}

// The records of a list up to its NULL slot.
std::vector<attr> read_attrs(LDAPMod **list)
{
	std::vector<attr> out;
	for (LDAPMod **slot = list; *slot != nullptr; ++slot) {
		attr a{(*slot)->mod_op, (*slot)->mod_type, {}};
		for (char **v = (*slot)->mod_values; *v != nullptr; ++v)
			a.vals.push_back(*v);
		out.push_back(a);
	}
	return out;
}

struct attrs_deleter {
	void operator()(LDAPMod **l) const { nsdb_free_attrs(l); }
};
using attr_list = std::unique_ptr<LDAPMod *, attrs_deleter>;

constexpr const char *fsn = "d7ad3bd8-6a4f-11ee-8c99-0242ac120002";
constexpr const char *fsl = "e1c53a5e-6a4f-11ee-8c99-0242ac120002";

const std::vector<attr> fsn_attrs = {
	{0, "fedfsFsnUuid", {fsn}},
	{0, "fedfsFsnTTL", {"1800"}},
	{0, "objectClass", {"fedfsFsn", "top"}},
};

const std::vector<attr> fsl_attrs = {
	{0, "fedfsNfsURI", {"nfs://server.example//export/home"}},
	{0, "fedfsFslUuid", {fsl}},
	{0, "fedfsFsnUuid", {fsn}},
	{0, "fedfsNfsClassChange", {"0"}},
	{0, "fedfsNfsClassFileid", {"1"}},
	{0, "fedfsNfsClassHandle", {"1"}},
	{0, "fedfsNfsClassReaddir", {"1"}},
	{0, "fedfsNfsClassSimul", {"1"}},
	{0, "fedfsNfsClassWritever", {"1"}},
	{0, "fedfsNfsCurrency", {"1"}},
	{0, "fedfsNfsGenFlagGoing", {"FALSE"}},
	{0, "fedfsNfsGenFlagSplit", {"FALSE"}},
	{0, "fedfsNfsGenFlagWritable", {"FALSE"}},
	{0, "fedfsNfsReadOrder", {"1"}},
	{0, "fedfsNfsReadRank", {"2"}},
	{0, "fedfsNfsTransFlagRdma", {"FALSE"}},
	{0, "fedfsNfsValidFor", {"2"}},
	{0, "fedfsNfsVarSub", {"TRUE"}},
	{0, "fedfsNfsWriteOrder", {"4"}},
	{0, "fedfsNfsWriteRank", {"3"}},
	{0, "objectClass", {"fedfsFSL", "fedfsNFsFsl", "top"}},
};

attr_list make_fsl(const char *annotations)
{
	return attr_list(nsdb_create_fsl("nsdb.example", "server.example",
					 "/export/home", annotations, fsn, fsl));
}

// The whole list, NULL slot included: its records and then nothing.
void expect_list(LDAPMod **list, const std::vector<attr> &expected)
{
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(read_attrs(list), expected);
	EXPECT_EQ(list[expected.size()], nullptr);
}

TEST(EntryBuilders, FsnWithoutAnnotations)
{
	attr_list list(nsdb_create_fsn("nsdb.example", nullptr, fsn));
	expect_list(list.get(), fsn_attrs);
}

TEST(EntryBuilders, FslWithoutAnnotations)
{
	attr_list list = make_fsl(nullptr);
	expect_list(list.get(), fsl_attrs);
}

TEST(EntryBuilders, AnnotationsAreOneMoreAttributeAtTheEnd)
{
	const char *annotations = "\"key\"=\"value\",\"k2\"=\"v2\"";
	attr annotation{0, "fedfsAnnotation",
			{"\"key\"=\"value\"", "\"k2\"=\"v2\""}};

	auto fsn_expected = fsn_attrs;
	fsn_expected.push_back(annotation);
	attr_list fsn_list(nsdb_create_fsn("nsdb.example", annotations, fsn));
	expect_list(fsn_list.get(), fsn_expected);

	auto fsl_expected = fsl_attrs;
	fsl_expected.push_back(annotation);
	attr_list fsl_list = make_fsl(annotations);
	expect_list(fsl_list.get(), fsl_expected);
}

TEST(EntryBuilders, AnnotationSplit)
{
	struct split_case {
		const char *name;
		const char *annotations;
		values pieces;
	} const cases[] = {
		{"one piece", "a", {"a"}},
		{"empty string is one empty piece", "", {""}},
		{"lone comma", ",", {"", ""}},
		{"leading comma", ",a", {"", "a"}},
		{"adjacent and trailing commas", "a,,b,", {"a", "", "b", ""}},
		{"blanks stay", " a , b ", {" a ", " b "}},
		{"no unquoting", "\"k\"=\"v,w\"", {"\"k\"=\"v", "w\""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string before = c.annotations;
		attr_list list(nsdb_create_fsn("nsdb.example", c.annotations, fsn));
		ASSERT_NE(list, nullptr);
		auto got = read_attrs(list.get());
		ASSERT_EQ(got.size(), 4u);
		EXPECT_EQ(got[3], (attr{0, "fedfsAnnotation", c.pieces}));
		EXPECT_EQ(before, c.annotations);
	}
}

TEST(EntryBuilders, MissingRequiredArgument)
{
	EXPECT_EQ(nsdb_create_fsn(nullptr, "a", fsn), nullptr);
	EXPECT_EQ(nsdb_create_fsn("nsdb", "a", nullptr), nullptr);

	const char *args[] = {"nsdb", "server", "/export", fsn, fsl};
	for (int missing = 0; missing < 5; ++missing) {
		SCOPED_TRACE(missing);
		const char *a[5];
		for (int i = 0; i < 5; ++i)
			a[i] = i == missing ? nullptr : args[i];
		EXPECT_EQ(nsdb_create_fsl(a[0], a[1], a[2], "x", a[3], a[4]),
			  nullptr);
	}
}

TEST(EntryBuilders, ExhaustedMemoryReleasesWhatWasBuilt)
{
	auto fsn_attempt = [](const char *annotations) {
		return [annotations] {
			attr_list list(nsdb_create_fsn("nsdb", annotations, fsn));
			return list != nullptr;
		};
	};
	auto fsl_attempt = [](const char *annotations) {
		return [annotations] { return make_fsl(annotations) != nullptr; };
	};
	// The list, its records, each type name, value array and value.
	EXPECT_GE(fedfs::test::walk_allocation_failures(fsn_attempt(nullptr)), 14);
	EXPECT_GT(fedfs::test::walk_allocation_failures(fsn_attempt("a,,b")), 14);
	EXPECT_GE(fedfs::test::walk_allocation_failures(fsl_attempt(nullptr)), 88);
	EXPECT_GT(fedfs::test::walk_allocation_failures(fsl_attempt("a,b")), 88);
}

TEST(GenUri, Cases)
{
	struct uri_case {
		const char *scheme, *host, *path, *uri;
	} const cases[] = {
		{"nfs", "server", "/export/home", "nfs://server//export/home"},
		{"nfs", "server", "export/home", "nfs://server//export/home"},
		{"nfs", "server", "/export", "nfs://server//export"},
		{"nfs", "server", "export", "nfs://server//export"},
		{"nfs", "server", "//export", "nfs://server///export"},
		{"nfs", "server", "", "nfs://server//"},
		{"nfs", "server", "/", "nfs://server//"},
		{"nfs", "[fe80::1]", "/x", "nfs://[fe80::1]//x"},
		{"", "", "", ":////"},
		{nullptr, "server", "/x", nullptr},
		{"nfs", nullptr, "/x", nullptr},
		{"nfs", "server", nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.scheme ? c.scheme : "(null)") + " " +
			     (c.host ? c.host : "(null)") + " " +
			     (c.path ? c.path : "(null)"));
		char *uri = nsdb_gen_uri(c.scheme, c.host, c.path);
		if (c.uri == nullptr)
			EXPECT_EQ(uri, nullptr);
		else
			EXPECT_STREQ(uri, c.uri);
		std::free(uri);
	}
	EXPECT_EQ(fedfs::test::walk_allocation_failures([] {
			  char *uri = nsdb_gen_uri("nfs", "h", "/p");
			  std::free(uri);
			  return uri != nullptr;
		  }),
		  1);
}

TEST(GenUuid, TimeBasedAndNewEachCall)
{
	std::set<std::string> seen;
	for (int i = 0; i < 50; ++i) {
		char *text = nsdb_gen_uuid();
		ASSERT_NE(text, nullptr);
		ASSERT_EQ(std::strlen(text), 36u) << text;
		uuid_t uuid;
		ASSERT_EQ(uuid_parse(text, uuid), 0) << text;
		EXPECT_EQ(uuid_type(uuid), UUID_TYPE_DCE_TIME) << text;
		EXPECT_EQ(uuid_variant(uuid), UUID_VARIANT_DCE) << text;
		for (int dash : {8, 13, 18, 23})
			EXPECT_EQ(text[dash], '-') << text;
		seen.insert(text);
		std::free(text);
	}
	EXPECT_EQ(seen.size(), 50u);

	EXPECT_EQ(fedfs::test::walk_allocation_failures([] {
			  char *text = nsdb_gen_uuid();
			  std::free(text);
			  return text != nullptr;
		  }),
		  1);
}

} // namespace
