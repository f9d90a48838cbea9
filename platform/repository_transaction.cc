// SPDX-License-Identifier: MIT
// Transactions on one property group with optimistic concurrency: commit
// writes only when the group is still at the version start() saw, checked
// and written under SQLite's write lock, so no committed write is lost.
#include <atomic>

#include "platform/repository.h"
#include "platform/repository_error.h"

namespace fedfs::platform {
namespace {

constinit std::atomic<commit_hook> current_hook{nullptr};
constinit thread_local bool running_hook = false;

void run_commit_hook()
{
	commit_hook hook = current_hook.load();
	if (hook == nullptr || running_hook)
		return;
	running_hook = true;
	hook();
	running_hook = false;
}

const char *kind_name(value_kind kind) noexcept
{
	return kind == value_kind::boolean ? "boolean" : "string";
}

bool value_fits(value_kind kind, const property_value &v) noexcept
{
	if (kind == value_kind::boolean)
		return std::holds_alternative<bool>(v);
	const auto *s = std::get_if<std::string>(&v);
	return s != nullptr && s->size() <= max_value_length &&
	       s->find('\0') == std::string::npos;
}

bool bind_property_value(sqlite3_stmt *st, int index, const property_value &v)
{
	if (const auto *b = std::get_if<bool>(&v))
		return bind_value(st, index, std::int64_t{*b ? 1 : 0});
	return bind_value(st, index, std::get<std::string>(v));
}

// The current version of the group, 0 when it has been deleted, -1 on
// failure.
std::int64_t current_version(sqlite3 *db, std::int64_t group_id)
{
	unique_stmt st = prepare(db,
				 "SELECT version FROM property_groups WHERE id = ?1",
				 group_id);
	if (!st)
		return -1;
	int rc = sqlite3_step(st.get());
	if (rc == SQLITE_ROW)
		return sqlite3_column_int64(st.get(), 0);
	if (rc == SQLITE_DONE)
		return 0;
	record_sqlite_failure(db, "read group version");
	return -1;
}

} // namespace

commit_hook set_commit_hook(commit_hook hook) noexcept
{
	return current_hook.exchange(hook);
}

bool transaction::start(property_group &group)
{
	group_ = &group;
	new_in_service_ = 0;
	refresh_ = 0;
	clear_entries();
	return true;
}

bool transaction::start_new(const service &svc, property_group &group)
{
	start(group);
	for (std::string_view name : {std::string_view(group.name), std::string_view(group.type)})
		if (name.empty() || name.size() > max_name_length) {
			group_ = nullptr;
			set_repository_error(repository_error::invalid_argument,
					     "invalid argument: a name must have 1 to %zu bytes",
					     max_name_length);
			return false;
		}
	new_in_service_ = svc.id;
	return true;
}

bool transaction::add_entry(entry_action action, std::string_view name,
			    value_kind kind, std::vector<property_value> values)
{
	// A refused value may be a secret: wiped before it is dropped.
	auto refuse = [&values](repository_error code) {
		wipe_values(values);
		set_repository_error(code);
		return false;
	};
	if (group_ == nullptr)
		return refuse(repository_error::not_set);
	if (name.empty() || name.size() > max_name_length || values.empty())
		return refuse(repository_error::invalid_argument);
	for (const property_value &v : values)
		if (!value_fits(kind, v)) {
			wipe_values(values);
			set_repository_error(
				repository_error::invalid_argument,
				"invalid argument: a %s value of at most %zu "
				"bytes is expected",
				kind_name(kind), max_value_length);
			return false;
		}
	// Everything that can run out of memory happens while the values are
	// still ours to wipe; the final move into reserved room cannot throw.
	entry e{action, {}, kind, {}};
	try {
		e.name = name;
		entries_.reserve(entries_.size() + 1);
	} catch (...) {
		wipe_values(values);
		throw;
	}
	e.values = std::move(values);
	entries_.push_back(std::move(e));
	return true;
}

void transaction::reset() noexcept
{
	group_ = nullptr;
	new_in_service_ = 0;
	refresh_ = 0;
	clear_entries();
}

void transaction::clear_entries() noexcept
{
	for (entry &e : entries_)
		wipe_values(e.values);
	entries_.clear();
}

bool transaction::write_entry(std::int64_t group_id, const entry &e)
{
	sqlite3 *db = repo_->db();
	if (e.action != entry_action::set) {
		unique_stmt exists = prepare(db,
					     "SELECT 1 FROM properties "
					     "WHERE group_id = ?1 AND name = ?2",
					     group_id, e.name);
		if (!exists)
			return false;
		int rc = sqlite3_step(exists.get());
		if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
			record_sqlite_failure(db, "read property");
			return false;
		}
		bool found = rc == SQLITE_ROW;
		if (e.action == entry_action::change && !found) {
			set_repository_error(repository_error::not_found);
			return false;
		}
		if (e.action == entry_action::create && found) {
			set_repository_error(repository_error::exists);
			return false;
		}
	}

	unique_stmt drop = prepare(db,
				   "DELETE FROM property_values "
				   "WHERE group_id = ?1 AND property = ?2",
				   group_id, e.name);
	unique_stmt put = prepare(db,
				  "INSERT INTO properties (group_id, name, kind) "
				  "VALUES (?1, ?2, ?3) "
				  "ON CONFLICT (group_id, name) "
				  "DO UPDATE SET kind = excluded.kind",
				  group_id, e.name, std::string_view(kind_name(e.kind)));
	if (!drop || !put || sqlite3_step(drop.get()) != SQLITE_DONE ||
	    sqlite3_step(put.get()) != SQLITE_DONE) {
		record_sqlite_failure(db, "write property");
		return false;
	}
	for (std::size_t i = 0; i < e.values.size(); i++) {
		unique_stmt add = prepare(db,
					  "INSERT INTO property_values "
					  "(group_id, property, position, value) "
					  "VALUES (?1, ?2, ?3, ?4)",
					  group_id, e.name, static_cast<std::int64_t>(i));
		if (!add)
			return false;
		if (!bind_property_value(add.get(), 4, e.values[i]) ||
		    sqlite3_step(add.get()) != SQLITE_DONE) {
			record_sqlite_failure(db, "write value");
			return false;
		}
	}
	return true;
}

int transaction::commit()
{
	if (!group_) {
		set_repository_error(repository_error::not_set);
		return -1;
	}
	run_commit_hook();

	sqlite3 *db = repo_->db();
	if (!execute(db, "BEGIN IMMEDIATE"))
		return -1;
	// Everything below is one SQLite transaction: a reader sees the group
	// as it was or as it is after the commit, never part of it.
	auto fail = [db] {
		rollback(db);
		return -1;
	};

	std::int64_t group_id = group_->id;
	std::int64_t version;
	if (new_in_service_ != 0) {
		unique_stmt add = prepare(db,
					  "INSERT INTO property_groups "
					  "(service_id, name, type, flags) VALUES (?1, ?2, ?3, 0)",
					  new_in_service_, group_->name, group_->type);
		if (!add)
			return fail();
		int rc = sqlite3_step(add.get());
		if (rc == SQLITE_CONSTRAINT) {
			// Another writer added it meanwhile.
			rollback(db);
			return 0;
		}
		if (rc != SQLITE_DONE) {
			record_sqlite_failure(db, "add group");
			return fail();
		}
		group_id = sqlite3_last_insert_rowid(db);
		version = 1;
	} else {
		version = current_version(db, group_id);
		if (version != group_->version) {
			rollback(db);
			if (version == 0) {
				set_repository_error(repository_error::deleted);
				return -1;
			}
			return version < 0 ? -1 : 0;
		}
	}

	for (const entry &e : entries_)
		if (!write_entry(group_id, e))
			return fail();

	unique_stmt bump = prepare(db,
				   "UPDATE property_groups "
				   "SET version = version + 1 WHERE id = ?1",
				   group_id);
	if (!bump || sqlite3_step(bump.get()) != SQLITE_DONE) {
		record_sqlite_failure(db, "write group version");
		return fail();
	}
	if (refresh_ != 0) {
		unique_stmt refresh = prepare(db,
					      "UPDATE instances "
					      "SET refresh_count = refresh_count + 1 WHERE id = ?1",
					      refresh_);
		if (!refresh || sqlite3_step(refresh.get()) != SQLITE_DONE) {
			record_sqlite_failure(db, "refresh instance");
			return fail();
		}
	}
	if (!execute(db, "COMMIT"))
		return fail();
	// A later commit changes the group this one added.
	group_->id = group_id;
	new_in_service_ = 0;
	group_->version = version + 1;
	return 1;
}

} // namespace fedfs::platform
