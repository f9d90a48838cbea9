// SPDX-License-Identifier: MIT
// The allocation sweep over the functions that need neither an NSDB nor
// the repository: the entry builders, the location parse, the NFSv4
// encoders and decoders, the junction reader and the referral summary.
// Each hands out exactly its result or, once an allocation failed, its
// failure result with nothing allocated behind it.
#include <fedfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/faults/sweep.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {
namespace {

using sweep::run;
using sweep::scenario;
using sweep::untouched;

// A pointer result: NULL only once the failure was reached.
bool present_or_failed(run &r, const void *p, const char *what)
{
	if (p == nullptr)
		r.expect(r.reached(), std::string(what) + " returned NULL without a failing allocation");
	return p != nullptr;
}

std::vector<std::string> values_of(LDAPMod *mod)
{
	std::vector<std::string> v;
	for (char **p = mod->mod_values; p != nullptr && *p != nullptr; ++p)
		v.emplace_back(*p);
	return v;
}

// The attribute list: exactly the types and (for the types given) values.
void expect_attrs(run &r, LDAPMod **attrs, std::size_t count,
		  const std::vector<std::pair<std::string, std::vector<std::string>>> &some)
{
	std::size_t n = 0;
	while (attrs[n] != nullptr)
		++n;
	r.expect(n == count, "the list holds " + std::to_string(n) + " attributes");
	for (const auto &[type, want] : some) {
		bool found = false;
		for (std::size_t i = 0; i < n; ++i)
			if (attrs[i]->mod_type != nullptr && type == attrs[i]->mod_type) {
				found = true;
				r.expect(values_of(attrs[i]) == want, "wrong values of " + type);
			}
		r.expect(found, "no attribute " + type);
	}
}

scenario builder_fsn(const char *name, const char *annotations, std::size_t count)
{
	return {.name = name, .call = [=](run &r) {
			LDAPMod **attrs = nsdb_create_fsn("nsdb.example.net", annotations,
							  "5a7b2d06-0c0d-11ef-8a3c-000000000001");
			r.quietly([&] {
				if (present_or_failed(r, attrs, "nsdb_create_fsn"))
					expect_attrs(r, attrs, count,
						     {{"fedfsFsnUuid", {"5a7b2d06-0c0d-11ef-8a3c-000000000001"}},
						      {"objectClass", {"fedfsFsn", "top"}}});
			});
			nsdb_free_attrs(attrs);
		}};
}

std::string read_all(int fd)
{
	std::string text;
	char buf[512];
	lseek(fd, 0, SEEK_SET);
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<std::size_t>(n));
	return text;
}

// A directory whose files keep user extended attributes (tmpfs may not).
std::string xattr_dir(const temp_dir &tmp)
{
	for (std::string dir : {tmp.path(), std::string(FEDFS_BINARY_DIR)}) {
		std::string probe = dir + "/xattr-probe";
		int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
		close(fd);
		bool ok = setxattr(probe.c_str(), "user.fedfs-probe", "x", 1, 0) == 0;
		unlink(probe.c_str());
		if (ok)
			return dir;
	}
	return "";
}

TEST(LocalSweep, EntryBuilders)
{
	char s1[] = "server1:/export/a", s2[] = "[fe80::1]:/export/b", s3[] = "server3:";
	sweep::sweep_all({
		builder_fsn("nsdb_create_fsn", nullptr, 3),
		builder_fsn("nsdb_create_fsn with annotations", "key=\"a\",,x", 4),
		{.name = "nsdb_create_fsl",
		 .call =
			 [](run &r) {
				 LDAPMod **attrs = nsdb_create_fsl(
					 "nsdb.example.net", "server", "/export/home", "a,b",
					 "5a7b2d06-0c0d-11ef-8a3c-000000000001",
					 "5a7b2d06-0c0d-11ef-8a3c-000000000002");
				 r.quietly([&] {
					 if (present_or_failed(r, attrs, "nsdb_create_fsl"))
						 expect_attrs(r, attrs, 22,
							      {{"fedfsNfsURI", {"nfs://server//export/home"}},
							       {"fedfsAnnotation", {"a", "b"}},
							       {"objectClass", {"fedfsFSL", "fedfsNFsFsl", "top"}}});
				 });
				 nsdb_free_attrs(attrs);
			 }},
		{.name = "nsdb_gen_uri",
		 .call =
			 [](run &r) {
				 char *uri = nsdb_gen_uri("nfs", "server", "/export/home");
				 r.quietly([&] {
					 if (present_or_failed(r, uri, "nsdb_gen_uri"))
						 r.expect(std::string(uri) == "nfs://server//export/home",
							  std::string("wrong URI ") + uri);
				 });
				 std::free(uri);
			 }},
		{.name = "nsdb_gen_uuid",
		 .call =
			 [](run &r) {
				 char *uuid = nsdb_gen_uuid();
				 r.quietly([&] {
					 if (present_or_failed(r, uuid, "nsdb_gen_uuid"))
						 r.expect(std::strlen(uuid) == 36, "not a UUID text");
				 });
				 std::free(uuid);
			 }},
		{.name = "nsdb_parse",
		 .call =
			 [&](run &r) {
				 char *strings[] = {s1, s2, s3};
				 nsdb_entry **list = nsdb_parse(3, strings);
				 r.quietly([&] {
					 r.expect(std::string(s1) == "server1:/export/a" &&
							  std::string(s2) == "[fe80::1]:/export/b",
						  "the caller's strings changed");
					 if (!present_or_failed(r, list, "nsdb_parse"))
						 return;
					 const char *want[][2] = {{"server1", "/export/a"},
								  {"[fe80::1]", "/export/b"},
								  {"server3", ""}};
					 for (int i = 0; i < 3; ++i)
						 r.expect(list[i] != nullptr && list[i]->host != nullptr &&
								  list[i]->path != nullptr &&
								  std::string(list[i]->host) == want[i][0] &&
								  std::string(list[i]->path) == want[i][1],
							  "wrong record " + std::to_string(i));
					 r.expect(list[3] == nullptr, "the list does not end in NULL");
				 });
				 nsdb_free(3, list);
			 }},
	});
}

TEST(LocalSweep, Nfs4Encoding)
{
	// /export/home as a pathname4, 24 bytes.
	const std::vector<char> export_home = {0, 0, 0, 2, 0, 0, 0, 6, 'e', 'x', 'p', 'o',
					       'r', 't', 0, 0, 0, 0, 0, 4, 'h', 'o', 'm', 'e'};
	// An fs_locations4: root "r", then s1,s2:/export/home and s3:/.
	std::vector<char> locations = {0, 0, 0, 1, 0, 0, 0, 1, 'r', 0, 0, 0, // fs_root
				       0, 0, 0, 2,                                // two locations
				       0, 0, 0, 2, 0, 0, 0, 2, 's', '1', 0, 0, 0, 0, 0, 2, 's', '2', 0, 0};
	for (char c : export_home)
		locations.push_back(c);
	for (char c : std::initializer_list<char>{0, 0, 0, 1, 0, 0, 0, 2, 's', '3', 0, 0, 0, 0, 0, 0})
		locations.push_back(c);

	sweep::sweep_all({
		{.name = "str_to_utf8",
		 .call =
			 [](run &r) {
				 utf8string u{99, untouched<char *>()};
				 utf8string *got = str_to_utf8("export", &u);
				 r.quietly([&] {
					 if (present_or_failed(r, got, "str_to_utf8"))
						 r.expect(u.utf8string_len == 6 &&
								  std::memcmp(u.utf8string_val, "export", 6) == 0,
							  "wrong bytes");
					 else
						 r.expect(u.utf8string_len == 0 && u.utf8string_val == nullptr,
							  "the record is not left empty");
				 });
				 if (got != nullptr)
					 std::free(u.utf8string_val);
			 }},
		{.name = "utf8_to_str",
		 .call =
			 [](run &r) {
				 char bytes[] = {'h', 'o', 'm', 'e'};
				 utf8string u{4, bytes};
				 uint_t len = 12345;
				 char *text = utf8_to_str(&u, &len, nullptr);
				 r.quietly([&] {
					 if (present_or_failed(r, text, "utf8_to_str"))
						 r.expect(std::string(text) == "home" && len == 5, "wrong text");
					 else
						 r.expect(len == 12345, "the length was written on failure");
				 });
				 std::free(text);
			 }},
		{.name = "make_pathname4",
		 .call =
			 [](run &r) {
				 pathname4 pn{7, untouched<component4 *>()};
				 int n = make_pathname4("//export//home/", &pn);
				 r.quietly([&] {
					 if (n == 0)
						 r.expect(r.reached() && pn.pathname4_len == 0 &&
								  pn.pathname4_val == nullptr,
							  "0 components, the record not left empty");
					 else
						 r.expect(n == 2 && pn.pathname4_len == 2 &&
								  pn.pathname4_val[1].utf8string_len == 4,
							  "wrong components");
				 });
				 if (n > 0)
					 free_pathname4(&pn);
			 }},
		{.name = "path2xdr",
		 .call =
			 [&](run &r) {
				 char *out = untouched<char *>();
				 int n = path2xdr("/export/home", &out);
				 r.quietly([&] {
					 if (n == 0) {
						 r.expect(r.reached(), "0 without a failing allocation");
						 r.expect(out == untouched<char *>(), "out written on failure");
						 return;
					 }
					 r.expect(n == 24 && std::memcmp(out, export_home.data(), 24) == 0,
						  "wrong encoding of " + std::to_string(n) + " bytes");
				 });
				 if (n > 0)
					 std::free(out);
			 }},
		{.name = "xdr2path",
		 .call =
			 [&](run &r) {
				 char *path = xdr2path(export_home.data(), 24);
				 r.quietly([&] {
					 if (present_or_failed(r, path, "xdr2path"))
						 r.expect(std::string(path) == "/export/home",
							  std::string("wrong path ") + path);
				 });
				 std::free(path);
			 }},
		{.name = "xdr_fs_locations4 decode",
		 .call =
			 [&](run &r) {
				 fs_locations4 locs;
				 std::memset(&locs, 0x5e, sizeof locs); // stale pointers
				 XDR xdr;
				 xdrmem_create(&xdr, locations.data(), static_cast<u_int>(locations.size()),
					       XDR_DECODE);
				 bool_t ok = xdr_fs_locations4(&xdr, &locs);
				 xdr_destroy(&xdr);
				 r.quietly([&] {
					 if (!ok) {
						 r.expect(r.reached(), "failed without a failing allocation");
						 return;
					 }
					 r.expect(locs.locations.locations_len == 2 &&
							  locs.locations.locations_val[0].server.server_len == 2 &&
							  locs.locations.locations_val[0].rootpath.pathname4_len == 2 &&
							  locs.locations.locations_val[1].rootpath.pathname4_len == 0,
						  "wrong locations");
				 });
				 // A failed decode leaves what it allocated for xdr_free.
				 xdr_free(reinterpret_cast<xdrproc_t>(xdr_fs_locations4),
					  reinterpret_cast<char *>(&locs));
			 }},
	});
}

TEST(LocalSweep, JunctionsAndSummary)
{
	temp_dir tmp;
	std::string dir = xattr_dir(tmp);
	std::string link = tmp.file("junction-link"), file = dir + "/junction-file";
	ASSERT_EQ(symlink("server:/export/target", link.c_str()), 0);
	if (!dir.empty()) {
		close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
		ASSERT_EQ(setxattr(file.c_str(), "user.TRVKreferral", "referral data", 13, 0), 0);
	}
	auto junction = [](const std::string &path, const std::string &want) {
		return [path, want](run &r) {
			char *data = get_rp_data(path.c_str());
			r.quietly([&] {
				if (present_or_failed(r, data, "get_rp_data"))
					r.expect(data == want, std::string("wrong junction data ") + data);
			});
			std::free(data);
		};
	};

	// Printed into a memory file in place of standard output.
	int out = memfd_create("summary", 0);
	ASSERT_GE(out, 0);
	char s1[] = "s1", s2[] = "s2", c1[] = "export", c2[] = "home";
	utf8str_cis servers[] = {{2, s1}, {2, s2}};
	component4 comps[] = {{6, c1}, {4, c2}};
	fs_location4 loc[] = {{{2, servers}, {2, comps}}, {{1, servers + 1}, {0, nullptr}}};
	fs_locations4 locs{{0, nullptr}, {2, loc}};

	std::vector<scenario> scenarios = {
		{.name = "get_rp_data of a symbolic link",
		 .call = junction(link, "server:/export/target")},
		{.name = "print_referral_summary",
		 .call =
			 [&](run &r) {
				 std::fflush(stdout);
				 int saved = dup(1);
				 (void)!ftruncate(out, 0);
				 lseek(out, 0, SEEK_SET);
				 dup2(out, 1);
				 print_referral_summary(&locs);
				 std::fflush(stdout);
				 dup2(saved, 1);
				 close(saved);
				 r.quietly([&] {
					 std::string printed = read_all(out);
					 // A piece that does not convert is left out.
					 if (!r.reached())
						 r.expect(printed == "s1,s2:/export/home\ns2:/\n",
							  "printed " + printed);
					 else
						 r.expect(!printed.empty() && printed.back() == '\n',
							  "printed " + printed);
				 });
			 }},
	};
	if (!dir.empty()) {
		scenarios.push_back({.name = "get_rp_data of an extended attribute",
				     .call = junction(file, "referral data")});
		// The whole data, NUL included; a write that failed leaves the old
		// data, one that succeeded the new, never a mixture.
		scenarios.push_back(
			{.name = "fedfs_get_rp_data and fedfs_set_rp_data",
			 .call = [file](run &r) {
				 const std::string xdr("\0\0\0\1\0\0\0\1x\0\0\0", 12);
				 int set = fedfs_set_rp_data(file.c_str(), xdr.data(), xdr.size());
				 size_t len = 0;
				 char *data = fedfs_get_rp_data(file.c_str(), &len);
				 r.quietly([&] {
					 if (!present_or_failed(r, data, "fedfs_get_rp_data"))
						 return;
					 std::string got(data, len);
					 r.expect(set == 0 ? got == xdr
							   : got == xdr || got == "referral data",
						  "wrong junction data after a write");
				 });
				 std::free(data);
				 (void)!fedfs_set_rp_data(file.c_str(), "referral data", 13);
			 }});
	}
	sweep::sweep_all(scenarios);
	close(out);
	if (!dir.empty())
		unlink(file.c_str());
}

} // namespace
} // namespace fedfs::test
