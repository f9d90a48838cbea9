// SPDX-License-Identifier: MIT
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
	// What a write returned, for its after() step.
	int rc = 0;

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

	// The default group after a write of one property: written, or as it
	// was when the write failed.
	void expect_default_written(run &r, const char *property, const char *value)
	{
		auto now = stored_group("default");
		if (!now) {
			r.fail("the default group is unreadable");
			return;
		}
		property_map want = defaults_before;
		want[property] = value;
		r.expect(*now == want || (rc != 0 && *now == defaults_before),
			 "default group holds " + show(now));
	}

	// The reader scenarios, one builder each.
	scenario lookup_scenario(std::string name, const stored_nsdb &n, int prompt,
				 std::string bindpw, std::function<void()> prepare = [] {});
	scenario default_text_scenario(std::string name, char *(*reader)(), const char *want);
	scenario code_scenario(std::string name, int (*call)(), int success, int no_memory);
	scenario list_scenario();

	// The writer scenarios, one builder each.
	scenario update_scenario(std::string name, stored_nsdb nsdb, property_map before,
				 bool replaces_first);
	scenario delete_scenario();
	scenario default_write_scenario(const char *key, const char *value, const char *property);
	scenario loopback_write_scenario();
};

// fedfs_zorb_lookup of n: each field as stored (the password as bindpw), or
// NULL once the failure was reached.
scenario SettingsSweep::lookup_scenario(std::string name, const stored_nsdb &n, int prompt,
					std::string bindpw, std::function<void()> prepare)
{
	return {.name = std::move(name), .prepare = std::move(prepare),
		.call =
			[&n, prompt, bindpw](run &r) {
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
			},
		.secret = bindpw};
}

// A default read must not fall back to the built-in value because an
// allocation failed: that would name another NSDB than the stored one.
scenario SettingsSweep::default_text_scenario(std::string name, char *(*reader)(),
					      const char *want)
{
	return {.name = std::move(name), .call = [reader, want](run &r) {
			char *got = reader();
			r.quietly([&] { expect_text(r, "the default", got, want); });
			std::free(got);
		}};
}

// A call whose only output is its result.
scenario SettingsSweep::code_scenario(std::string name, int (*call)(), int success,
				      int no_memory)
{
	return {.name = std::move(name), .call = [call, success, no_memory](run &r) {
			int got = call();
			r.quietly([&] { r.expect_code(got, success, no_memory); });
		}};
}

scenario SettingsSweep::list_scenario()
{
	return {.name = "fedfs_zorb_list", .call = [this](run &r) {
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
		}};
}

// fedfs_zorb_update storing nsdb (an empty certpath given as NULL, stored
// as the empty string) over its group as it was before (empty for a new
// one): 0 when written; 1 (a property failed) or -1 once the failure was
// reached, the group then partly written in order.  replaces_first: nsdb
// is the first stored NSDB with new settings.
scenario SettingsSweep::update_scenario(std::string name, stored_nsdb nsdb,
					property_map before, bool replaces_first)
{
	return {.name = std::move(name), .prepare = restore(),
		.call =
			[this, nsdb](run &r) {
				nsdb_info_t info = nsdb.record();
				if (nsdb.certpath.empty())
					info.certpath = nullptr;
				rc = fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, &info);
				r.quietly([&] {
					r.expect(rc == 0 || (r.reached() && (rc == 1 || rc == -1)),
						 "returned " + std::to_string(rc));
				});
			},
		.after =
			[this, nsdb, before, replaces_first](run &r) {
				expect_others_unchanged(r, !replaces_first, true, true);
				expect_partial_write(r, nsdb.group(), before, nsdb.properties(),
						     rc == 0);
			},
		.secret = nsdb.bindpw};
}

scenario SettingsSweep::delete_scenario()
{
	return {.name = "fedfs_zorb_delete", .prepare = restore(),
		.call =
			[this](run &r) {
				const stored_nsdb &second = world.second();
				rc = fedfs_zorb_delete(second.host.c_str(), second.port);
				r.quietly([&] { r.expect_code(rc, 0, -1); });
			},
		.after =
			[this](run &r) {
				expect_others_unchanged(r, true, false, true);
				if (rc == 0)
					r.expect(!stored_group(world.second().group()),
						 "deleted, yet the group is there");
				else
					expect_unchanged(r, world.second().group(), second_before);
			}};
}

scenario SettingsSweep::default_write_scenario(const char *key, const char *value,
					       const char *property)
{
	return {.name = std::string("fedfs_set_default ") + key, .prepare = restore(),
		.call =
			[this, key, value](run &r) {
				rc = fedfs_set_default(key, value);
				r.quietly([&] { r.expect_code(rc, 0, -1); });
			},
		.after =
			[this, property, value](run &r) {
				expect_others_unchanged(r, true, true, false);
				expect_default_written(r, property, value);
			}};
}

scenario SettingsSweep::loopback_write_scenario()
{
	return {.name = "fedfs_set_loopback", .prepare = restore(),
		.call =
			[this](run &r) {
				rc = fedfs_set_loopback(B_TRUE);
				r.quietly([&] { r.expect_code(rc, 0, -1); });
			},
		.after =
			[this](run &r) {
				expect_others_unchanged(r, true, true, false);
				expect_default_written(r, "force_loopback", "true");
			}};
}

TEST_F(SettingsSweep, Readers)
{
	static const std::string typed = "typed-Secret#pw";
	static std::unique_ptr<prompt_answerer> terminal;
	auto answering_terminal = [] {
		if (!terminal) // in the sweep's child, once
			terminal = std::make_unique<prompt_answerer>(typed);
	};
	sweep::sweep_all({
		lookup_scenario("fedfs_zorb_lookup", world.first(), 0, world.first().bindpw),
		lookup_scenario("fedfs_zorb_lookup asking at the terminal", world.asking(), 1,
				typed, answering_terminal),
		default_text_scenario("fedfs_get_default_host", fedfs_get_default_host,
				      settings_world::default_host),
		default_text_scenario("fedfs_get_default_port", fedfs_get_default_port,
				      settings_world::default_port),
		code_scenario("fedfs_use_loopback", fedfs_use_loopback, 0, -1),
		code_scenario("sectype_to_int", [] { return sectype_to_int("FEDFS_SEC_TLS"); }, 1, 1),
		list_scenario(),
	});
}

TEST_F(SettingsSweep, Writers)
{
	stored_nsdb changed = world.first();
	changed.binddn = "cn=writer,o=fedfs";
	changed.bindpw = "changed-Secret#pw";
	changed.nce = "ou=new,o=fedfs";
	changed.certpath = "";
	changed.sectype = "FEDFS_SEC_NONE";
	stored_nsdb added{"new.example.net", 1389, "cn=new,o=fedfs", "added-Secret#pw",
			  "ou=fedfs,o=fedfs", "/ca.pem", "FEDFS_SEC_TLS"};
	sweep::sweep_all({
		update_scenario("fedfs_zorb_update changing a stored NSDB", changed, first_before,
				true),
		update_scenario("fedfs_zorb_update adding an NSDB", added, {}, false),
		delete_scenario(),
		default_write_scenario("hostname", "other.example.net", "hostname"),
		default_write_scenario("port", "4389", "port"),
		loopback_write_scenario(),
	});
}

} // namespace
} // namespace fedfs::test
