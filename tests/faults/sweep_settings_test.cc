// The allocation sweep over the client settings: every reader and writer of
// the repository with each of its allocations failing in turn (its own, and
// SQLite's).  A failed read hands out nothing or a record whose fields are
// right or NULL; a failed write leaves every property either as it was or
// as written, in the order of writing, and the file sound.
#include <fedfs.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/prompt_answerer.h"
#include "tests/faults/settings_world.h"
#include "tests/faults/sweep.h"

namespace fedfs::test {
namespace {

using sweep::run;
using sweep::scenario;
using sweep::untouched;

using property_map = std::map<std::string, std::string>;

// A text handed out: the expected one, or NULL once the failure was reached.
void expect_text(run &r, const char *what, const char *got, const std::string &want)
{
	if (got == nullptr)
		r.expect(r.reached(), std::string(what) + " is NULL without a failing allocation");
	else
		r.expect(want == got, std::string(what) + " is \"" + got + "\", expected \"" + want + "\"");
}

// A settings field: NULL stands for an empty stored value.
void expect_field(run &r, const char *what, const char *got, const std::string &want)
{
	if (want.empty() && got == nullptr)
		return;
	expect_text(r, what, got, want);
}

std::string show(const std::optional<property_map> &m)
{
	if (!m)
		return "(no group)";
	std::string t;
	for (const auto &[k, v] : *m)
		t += k + "=" + v + " ";
	return t;
}

// The group after a write that may have stopped part-way: its properties
// in writing order, each as written up to some point and as before after
// it; all as written when the call reported success.  before is empty for
// a group that did not exist.
void expect_partial_write(run &r, const std::string &group, const property_map &before,
			  const property_map &written, bool complete)
{
	static const char *const order[] = {"hostname", "port", "nce", "binddn", "bindpw",
					    "sectype", "certpath", "read_authorization",
					    "value_authorization"};
	std::optional<property_map> now = stored_group(group);
	if (!now) {
		r.expect(before.empty() && !complete, "group " + group + " is gone or unreadable");
		return;
	}
	bool still_writing = true;
	for (const char *name : order) {
		auto it = now->find(name);
		std::optional<std::string> was, got;
		if (before.count(name))
			was = before.at(name);
		if (it != now->end())
			got = it->second;
		bool is_new = got == written.at(name);
		bool is_old = got == was;
		if (still_writing && !is_new)
			still_writing = false;
		if (!(is_new && still_writing) && !is_old) {
			r.fail("property " + std::string(name) + " of " + group +
			       " is neither as it was nor as written: " + show(now));
			return;
		}
	}
	if (complete)
		r.expect(*now == written, "success reported but " + group + " holds " + show(now));
}

void expect_unchanged(run &r, const std::string &group, const property_map &before)
{
	std::optional<property_map> now = stored_group(group);
	r.expect(now && *now == before, "group " + group + " changed: " + show(now));
}

class SettingsSweep : public ::testing::Test {
protected:
	settings_world world;
	property_map first_before = *stored_group(world.first().group());
	property_map second_before = *stored_group(world.second().group());
	property_map defaults_before = *stored_group("default");

	std::function<void()> restore()
	{
		return [this] { world.restore(); };
	}

	// What outlives every write: the file is sound and the groups the
	// write does not touch are as they were.
	void expect_others_unchanged(run &r, bool first, bool second, bool defaults)
	{
		r.expect(repository_is_sound(), "the repository file is damaged");
		if (first)
			expect_unchanged(r, world.first().group(), first_before);
		if (second)
			expect_unchanged(r, world.second().group(), second_before);
		if (defaults)
			expect_unchanged(r, "default", defaults_before);
	}
};

TEST_F(SettingsSweep, Readers)
{
	const stored_nsdb &first = world.first();
	const stored_nsdb &asking = world.asking();
	static const std::string typed = "typed-Secret#pw";

	auto lookup = [](const stored_nsdb &n, int prompt, const std::string &bindpw) {
		return [&n, prompt, bindpw](run &r) {
			nsdb_info_t *info = fedfs_zorb_lookup(n.host.c_str(), n.port, prompt);
			r.quietly([&] {
				if (info == nullptr) {
					r.expect(r.reached(), "NULL without a failing allocation");
					return;
				}
				expect_field(r, "binddn", info->binddn, n.binddn);
				expect_field(r, "bindpw", info->bindpw, bindpw);
				expect_field(r, "nce", info->nce, n.nce);
				expect_field(r, "certpath", info->certpath, n.certpath);
				expect_field(r, "sectype", info->sectype, n.sectype);
			});
			fedfs_zorb_lookup_free(info);
		};
	};

	// A default read must not fall back to the built-in value because an
	// allocation failed: that would name another NSDB than the stored one.
	auto default_text = [](char *(*reader)(), const char *want) {
		return [reader, want](run &r) {
			char *got = reader();
			r.quietly([&] { expect_text(r, "the default", got, want); });
			std::free(got);
		};
	};

	static std::unique_ptr<prompt_answerer> terminal;
	sweep::sweep_all({
		{.name = "fedfs_zorb_lookup",
		 .call = lookup(first, 0, first.bindpw),
		 .secret = first.bindpw},
		{.name = "fedfs_zorb_lookup asking at the terminal",
		 .prepare =
			 [] {
				 if (!terminal) // in the sweep's child, once
					 terminal = std::make_unique<prompt_answerer>(typed);
			 },
		 .call = lookup(asking, 1, typed),
		 .secret = typed},
		{.name = "fedfs_get_default_host",
		 .call = default_text(fedfs_get_default_host, settings_world::default_host)},
		{.name = "fedfs_get_default_port",
		 .call = default_text(fedfs_get_default_port, settings_world::default_port)},
		{.name = "fedfs_use_loopback",
		 .call =
			 [](run &r) {
				 int rc = fedfs_use_loopback();
				 r.quietly([&] { r.expect_code(rc, 0, -1); });
			 }},
		{.name = "sectype_to_int",
		 .call =
			 [](run &r) {
				 int rc = sectype_to_int("FEDFS_SEC_TLS");
				 r.quietly([&] { r.expect_code(rc, 1, 1); });
			 }},
		{.name = "fedfs_zorb_list",
		 .call =
			 [this](run &r) {
				 struct nsdb_list *out = untouched<struct nsdb_list *>();
				 int n = fedfs_zorb_list(&out);
				 r.quietly([&] {
					 if (n == 0) {
						 r.expect(r.reached(), "0 without a failing allocation");
						 r.expect(out == untouched<struct nsdb_list *>(),
							  "out written though nothing was listed");
						 return;
					 }
					 if (n != 3) {
						 r.fail("listed " + std::to_string(n) + " NSDBs, expected 3");
						 return;
					 }
					 const stored_nsdb *want[] = {&world.first(), &world.second(),
								      &world.asking()};
					 for (int i = 0; i < n; i++) {
						 expect_text(r, "hostname", out[i].hostname, want[i]->host);
						 expect_text(r, "portnum", out[i].portnum,
							     std::to_string(want[i]->port));
					 }
				 });
				 for (int i = 0; i < n; i++) {
					 std::free(out[i].hostname);
					 std::free(out[i].portnum);
				 }
				 if (n > 0)
					 std::free(out);
			 }},
	});
}

TEST_F(SettingsSweep, Writers)
{
	const stored_nsdb &first = world.first();
	const stored_nsdb &second = world.second();
	stored_nsdb changed = first;
	changed.binddn = "cn=writer,o=fedfs";
	changed.bindpw = "changed-Secret#pw";
	changed.nce = "ou=new,o=fedfs";
	changed.certpath = "";
	changed.sectype = "FEDFS_SEC_NONE";
	stored_nsdb added{"new.example.net", 1389, "cn=new,o=fedfs", "added-Secret#pw",
			  "ou=fedfs,o=fedfs", "/ca.pem", "FEDFS_SEC_TLS"};

	// 0 when written; 1 (a property failed) or -1 once the failure was
	// reached.
	auto update_result = [](run &r, int rc) {
		r.quietly([&] {
			r.expect(rc == 0 || (r.reached() && (rc == 1 || rc == -1)),
				 "returned " + std::to_string(rc));
		});
	};
	int rc = 0;

	auto default_write = [&](const char *key, const char *value, const char *property) {
		return scenario{
			.name = std::string("fedfs_set_default ") + key,
			.prepare = restore(),
			.call =
				[&rc, key, value](run &r) {
					rc = fedfs_set_default(key, value);
					r.quietly([&] { r.expect_code(rc, 0, -1); });
				},
			.after =
				[this, &rc, property, value](run &r) {
					expect_others_unchanged(r, true, true, false);
					auto now = stored_group("default");
					if (!now) {
						r.fail("the default group is unreadable");
						return;
					}
					property_map want = defaults_before;
					want[property] = value;
					r.expect(*now == want || (rc != 0 && *now == defaults_before),
						 "default group holds " + show(now));
				}};
	};

	sweep::sweep_all({
		{.name = "fedfs_zorb_update changing a stored NSDB",
		 .prepare = restore(),
		 .call =
			 [&](run &r) {
				 nsdb_info_t info = changed.record();
				 info.certpath = nullptr; // stored as the empty string
				 rc = fedfs_zorb_update(changed.host.c_str(), changed.port, &info);
				 update_result(r, rc);
			 },
		 .after =
			 [&](run &r) {
				 expect_others_unchanged(r, false, true, true);
				 expect_partial_write(r, first.group(), first_before,
						      changed.properties(), rc == 0);
			 },
		 .secret = changed.bindpw},
		{.name = "fedfs_zorb_update adding an NSDB",
		 .prepare = restore(),
		 .call =
			 [&](run &r) {
				 nsdb_info_t info = added.record();
				 rc = fedfs_zorb_update(added.host.c_str(), added.port, &info);
				 update_result(r, rc);
			 },
		 .after =
			 [&](run &r) {
				 expect_others_unchanged(r, true, true, true);
				 expect_partial_write(r, added.group(), {}, added.properties(),
						      rc == 0);
			 },
		 .secret = added.bindpw},
		{.name = "fedfs_zorb_delete",
		 .prepare = restore(),
		 .call =
			 [&](run &r) {
				 rc = fedfs_zorb_delete(second.host.c_str(), second.port);
				 r.quietly([&] { r.expect_code(rc, 0, -1); });
			 },
		 .after =
			 [&](run &r) {
				 expect_others_unchanged(r, true, false, true);
				 if (rc == 0)
					 r.expect(!stored_group(second.group()),
						  "deleted, yet the group is there");
				 else
					 expect_unchanged(r, second.group(), second_before);
			 }},
		default_write("hostname", "other.example.net", "hostname"),
		default_write("port", "4389", "port"),
		{.name = "fedfs_set_loopback",
		 .prepare = restore(),
		 .call =
			 [&](run &r) {
				 rc = fedfs_set_loopback(B_TRUE);
				 r.quietly([&] { r.expect_code(rc, 0, -1); });
			 },
		 .after =
			 [&](run &r) {
				 expect_others_unchanged(r, true, true, false);
				 property_map want = defaults_before;
				 want["force_loopback"] = "true";
				 auto now = stored_group("default");
				 r.expect(now && (*now == want || (rc != 0 && *now == defaults_before)),
					  "default group holds " + show(now));
			 }},
	});
}

} // namespace
} // namespace fedfs::test
