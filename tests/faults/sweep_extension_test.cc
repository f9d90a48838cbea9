// SPDX-License-Identifier: MIT
// The allocation sweep over the further settings of an NSDB: a failed read
// hands out nothing, and a failed write leaves the four properties all as
// they were (one write, never a mixture); the TLS mode alike.
#include <fedfs.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/faults/settings_world.h"
#include "tests/faults/sweep.h"

namespace fedfs::test {
namespace {

using sweep::run;
using sweep::untouched;

char *text(const char *s) { return const_cast<char *>(s); }

char *old_replicas[] = {text("old.example:3899"), text("[::1]:3900"), nullptr};
const nsdb_ext_info_t old_settings{old_replicas, text("GSSAPI"), text("/old.keytab"),
				   text("old@R")};
char *new_replicas[] = {text("new.example"), nullptr};
const nsdb_ext_info_t new_settings{new_replicas, text("GSSAPI"), text("/new.keytab"),
				   nullptr};

// The four properties as stored (the first replica only).
std::map<std::string, std::string> stored_extension(const std::string &group)
{
	std::map<std::string, std::string> got;
	auto all = stored_group(group);
	if (!all)
		return got;
	for (const char *name : {"replicas", "saslmech", "keytab", "principal"})
		if (all->count(name))
			got[name] = all->at(name);
	return got;
}

TEST(ExtensionSweep, ReaderAndWriter)
{
	settings_world world;
	const stored_nsdb &first = world.first();
	const std::string group = first.group();
	auto prepare = [&] {
		world.restore();
		if (fedfs_zorb_ext_update(first.host.c_str(), first.port, &old_settings) != 0)
			throw std::runtime_error("cannot store the further settings");
	};
	const std::map<std::string, std::string> old_stored{
		{"replicas", "old.example:3899"}, {"saslmech", "GSSAPI"},
		{"keytab", "/old.keytab"}, {"principal", "old@R"}};
	const std::map<std::string, std::string> new_stored{
		{"replicas", "new.example"}, {"saslmech", "GSSAPI"},
		{"keytab", "/new.keytab"}, {"principal", ""}};
	int rc = 0;
	sweep::sweep_all({
		{.name = "fedfs_zorb_ext_lookup",
		 .prepare = prepare,
		 .call =
			 [&](run &r) {
				 nsdb_ext_info_t *out = untouched<nsdb_ext_info_t *>();
				 int got = fedfs_zorb_ext_lookup(first.host.c_str(), first.port, &out);
				 r.quietly([&] {
					 r.expect_code(got, 0, -1);
					 if (got != 0) {
						 r.expect(out == nullptr, "out not NULL after a failure");
						 return;
					 }
					 r.expect(out->replicas[0] != nullptr &&
							  std::string(out->replicas[0]) == old_replicas[0] &&
							  out->replicas[1] != nullptr &&
							  std::string(out->replicas[1]) == old_replicas[1] &&
							  out->replicas[2] == nullptr,
						  "replicas differ");
					 r.expect(out->principal != nullptr &&
							  std::string(out->principal) == "old@R",
						  "principal differs");
				 });
				 fedfs_zorb_ext_free(got == 0 ? out : nullptr);
			 }},
		{.name = "fedfs_zorb_ext_update",
		 .prepare = prepare,
		 .call =
			 [&](run &r) {
				 rc = fedfs_zorb_ext_update(first.host.c_str(), first.port,
							    &new_settings);
				 r.quietly([&] { r.expect_code(rc, 0, -1); });
			 },
		 .after =
			 [&](run &r) {
				 r.expect(repository_is_sound(), "the repository file is damaged");
				 auto now = stored_extension(group);
				 r.expect(now == (rc == 0 ? new_stored : old_stored),
					  "the four properties are a mixture or lost (rc " +
						  std::to_string(rc) + ")");
			 }},
		{.name = "fedfs_zorb_tls_mode_lookup",
		 .prepare = prepare,
		 .call =
			 [&](run &r) {
				 int mode = -1;
				 int got = fedfs_zorb_tls_mode_lookup(first.host.c_str(), first.port,
								      &mode);
				 r.quietly([&] {
					 r.expect_code(got, 0, -1);
					 r.expect(got != 0 || mode == FEDFS_TLS_BY_PORT, "mode differs");
				 });
			 }},
		{.name = "fedfs_zorb_tls_mode_update",
		 .prepare = prepare,
		 .call =
			 [&](run &r) {
				 rc = fedfs_zorb_tls_mode_update(first.host.c_str(), first.port,
								 FEDFS_TLS_LDAPS);
				 r.quietly([&] { r.expect_code(rc, 0, -1); });
			 },
		 .after =
			 [&](run &r) {
				 r.expect(repository_is_sound(), "the repository file is damaged");
				 auto all = stored_group(group);
				 const std::string now =
					 all && all->count("tlsmode") ? all->at("tlsmode") : "";
				 r.expect(now == (rc == 0 ? "ldaps" : ""),
					  "the TLS mode is \"" + now + "\" (rc " + std::to_string(rc) + ")");
				 r.expect(stored_extension(group) == old_stored,
					  "the other settings changed");
			 }},
	});
}

} // namespace
} // namespace fedfs::test
