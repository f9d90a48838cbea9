// SPDX-License-Identifier: MIT
// Connections, groups and properties of the configuration repository.
#include "platform/repository.h"

#include "platform/repository_error.h"
#include "platform/repository_file.h"
#include "platform/repository_kept.h"

namespace fedfs::platform {
namespace {

bool valid_name(std::string_view name) noexcept
{
	if (name.empty() || name.size() > max_name_length) {
		set_repository_error(repository_error::invalid_argument,
				     "invalid argument: a name must have 1 to "
				     "%zu bytes",
				     max_name_length);
		return false;
	}
	return true;
}

property_group group_from_row(sqlite3_stmt *st)
{
	property_group g;
	g.id = sqlite3_column_int64(st, 0);
	g.name = column_string(st, 1);
	g.type = column_string(st, 2);
	g.version = sqlite3_column_int64(st, 3);
	return g;
}

// One row of a statement: true with a row, false at the end (with code
// recorded) or on failure.
bool step_row(sqlite3 *db, sqlite3_stmt *st, repository_error when_none)
{
	int rc = sqlite3_step(st);
	if (rc == SQLITE_ROW)
		return true;
	if (rc == SQLITE_DONE)
		set_repository_error(when_none);
	else
		record_sqlite_failure(db, "read");
	return false;
}

bool step_done(sqlite3 *db, sqlite3_stmt *st, const char *what)
{
	if (sqlite3_step(st) == SQLITE_DONE)
		return true;
	record_sqlite_failure(db, what);
	return false;
}

} // namespace

void add_text_value(property &prop, sqlite3_stmt *st, int column)
{
	const auto *text = sqlite3_column_text(st, column);
	auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
	prop.values.emplace_back(std::in_place_type<std::string>,
				 text != nullptr ? reinterpret_cast<const char *>(text) : "",
				 text != nullptr ? size : 0);
}

property copy_of(const property &p)
{
	property copy;
	copy.name = p.name;
	copy.kind = p.kind;
	copy.values.reserve(p.values.size());
	// Each value built in place: a copy of a variant that runs out of
	// memory half-way is not safe with every standard library.
	for (const property_value &v : p.values)
		if (const auto *s = std::get_if<std::string>(&v))
			copy.values.emplace_back(std::in_place_type<std::string>, *s);
		else
			copy.values.emplace_back(std::get<bool>(v));
	return copy;
}

int group_iterator::next(property_group &out)
{
	if (position_ >= groups_.size())
		return 0;
	out = groups_[position_++];
	return 1;
}

void wipe_values(std::vector<property_value> &values) noexcept
{
	for (property_value &v : values)
		if (auto *s = std::get_if<std::string>(&v))
			wipe(s->data(), s->size());
}

property::~property() { wipe_values(values); }

const std::string *property::first_string() const
{
	if (kind == value_kind::string && !values.empty())
		if (const auto *s = std::get_if<std::string>(&values.front()))
			return s;
	set_repository_error(repository_error::type_mismatch);
	return nullptr;
}

std::optional<bool> property::first_boolean() const
{
	if (kind == value_kind::boolean && !values.empty())
		if (const auto *b = std::get_if<bool>(&values.front()))
			return *b;
	set_repository_error(repository_error::type_mismatch);
	return std::nullopt;
}

std::optional<repository> repository::open()
{
	unique_sqlite db = open_repository_file();
	if (!db)
		return std::nullopt;
	return repository(handle(db.release(), close_sqlite));
}

std::optional<repository> repository::open_kept(when_absent absent)
{
	// A commit hook's write, say: waiting for the kept connection would
	// wait for ourselves.
	if (kept_writer_held())
		return open();
	sqlite3 *db = hold_kept_writer(absent);
	if (db == nullptr)
		return std::nullopt;
	return repository(handle(db, release_kept_writer));
}

std::optional<service> repository::find_instance(std::string_view fmri)
{
	constexpr std::string_view scheme = "svc:/";
	std::size_t colon = fmri.rfind(':');
	if (fmri.substr(0, scheme.size()) != scheme || colon < scheme.size() ||
	    colon == scheme.size() || colon + 1 == fmri.size()) {
		set_repository_error(repository_error::invalid_argument,
				     "invalid argument: not an instance FMRI");
		return std::nullopt;
	}
	std::string_view service_name =
		fmri.substr(scheme.size(), colon - scheme.size());
	std::string_view instance_name = fmri.substr(colon + 1);

	unique_stmt st = prepare(db(),
				 "SELECT s.id, i.id FROM services s "
				 "JOIN instances i ON i.service_id = s.id "
				 "WHERE s.name = ?1 AND i.name = ?2",
				 service_name, instance_name);
	if (!st || !step_row(db(), st.get(), repository_error::not_found))
		return std::nullopt;
	return service{sqlite3_column_int64(st.get(), 0),
		       sqlite3_column_int64(st.get(), 1)};
}

std::optional<service> repository::decode_instance(std::string_view fmri)
{
	return find_instance(fmri);
}

std::optional<property_group> repository::get_group(const service &svc,
						    std::string_view name)
{
	if (!valid_name(name))
		return std::nullopt;
	unique_stmt st = prepare(db(),
				 "SELECT id, name, type, version "
				 "FROM property_groups "
				 "WHERE service_id = ?1 AND name = ?2",
				 svc.id, name);
	if (!st || !step_row(db(), st.get(), repository_error::not_found))
		return std::nullopt;
	return group_from_row(st.get());
}

std::optional<property_group> repository::add_group(const service &svc,
						    std::string_view name,
						    std::string_view type,
						    std::uint32_t flags)
{
	if (!valid_name(name) || !valid_name(type))
		return std::nullopt;
	unique_stmt st = prepare(db(),
				 "INSERT INTO property_groups "
				 "(service_id, name, type, flags) "
				 "VALUES (?1, ?2, ?3, ?4)",
				 svc.id, name, type, std::int64_t{flags});
	if (!st)
		return std::nullopt;
	int rc = sqlite3_step(st.get());
	if (rc == SQLITE_CONSTRAINT) {
		set_repository_error(repository_error::exists);
		return std::nullopt;
	}
	if (rc != SQLITE_DONE) {
		record_sqlite_failure(db(), "add group");
		return std::nullopt;
	}
	property_group g;
	g.id = sqlite3_last_insert_rowid(db());
	g.name = name;
	g.type = type;
	g.version = 1;
	return g;
}

bool repository::delete_group(const property_group &group)
{
	unique_stmt st = prepare(db(),
				 "DELETE FROM property_groups WHERE id = ?1",
				 group.id);
	if (!st || !step_done(db(), st.get(), "delete group"))
		return false;
	if (sqlite3_changes(db()) == 0) {
		set_repository_error(repository_error::deleted);
		return false;
	}
	return true;
}

std::optional<group_iterator> repository::groups_of_type(const service &svc,
							 std::string_view type)
{
	unique_stmt st = prepare(db(),
				 "SELECT id, name, type, version "
				 "FROM property_groups "
				 "WHERE service_id = ?1 AND type = ?2 ORDER BY id",
				 svc.id, type);
	if (!st)
		return std::nullopt;
	std::vector<property_group> groups;
	int rc;
	while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
		groups.push_back(group_from_row(st.get()));
	if (rc != SQLITE_DONE) {
		record_sqlite_failure(db(), "list groups");
		return std::nullopt;
	}
	return group_iterator(std::move(groups));
}

bool repository::update_group(property_group &group)
{
	unique_stmt st = prepare(db(),
				 "SELECT id, name, type, version "
				 "FROM property_groups WHERE id = ?1",
				 group.id);
	if (!st || !step_row(db(), st.get(), repository_error::deleted))
		return false;
	group = group_from_row(st.get());
	return true;
}

std::optional<property> repository::get_property(const property_group &group,
						 std::string_view name)
{
	if (!valid_name(name))
		return std::nullopt;
	// One statement, so kind and values come from one state of the file.
	unique_stmt st = prepare(db(),
				 "SELECT p.kind, v.value FROM properties p "
				 "LEFT JOIN property_values v "
				 "ON v.group_id = p.group_id AND v.property = p.name "
				 "WHERE p.group_id = ?1 AND p.name = ?2 "
				 "ORDER BY v.position",
				 group.id, name);
	if (!st)
		return std::nullopt;
	property prop;
	prop.name = name;
	bool found = false;
	int rc;
	while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
		found = true;
		prop.kind = column_string(st.get(), 0) == "boolean"
				    ? value_kind::boolean
				    : value_kind::string;
		if (sqlite3_column_type(st.get(), 1) == SQLITE_NULL)
			continue;
		if (prop.kind == value_kind::boolean)
			prop.values.emplace_back(
				sqlite3_column_int64(st.get(), 1) != 0);
		else
			add_text_value(prop, st.get(), 1);
	}
	if (rc != SQLITE_DONE) {
		record_sqlite_failure(db(), "read property");
		return std::nullopt;
	}
	if (!found) {
		// Tell a deleted group from a missing property.
		property_group latest = group;
		if (update_group(latest))
			set_repository_error(repository_error::not_found);
		return std::nullopt;
	}
	return prop;
}

bool repository::refresh_instance(std::string_view fmri)
{
	std::optional<service> svc = find_instance(fmri);
	if (!svc)
		return false;
	unique_stmt st = prepare(db(),
				 "UPDATE instances "
				 "SET refresh_count = refresh_count + 1 "
				 "WHERE id = ?1",
				 svc->instance_id);
	return st && step_done(db(), st.get(), "refresh instance");
}

std::optional<std::int64_t> repository::refresh_count(std::string_view fmri)
{
	std::optional<service> svc = find_instance(fmri);
	if (!svc)
		return std::nullopt;
	unique_stmt st = prepare(db(),
				 "SELECT refresh_count FROM instances WHERE id = ?1",
				 svc->instance_id);
	if (!st || !step_row(db(), st.get(), repository_error::not_found))
		return std::nullopt;
	return sqlite3_column_int64(st.get(), 0);
}

std::optional<property> read_property(std::string_view fmri,
				      std::string_view group,
				      std::string_view name)
{
	groups_read groups;
	if (!read_groups(fmri, {group}, groups))
		return std::nullopt;
	if (groups[0] == nullptr) {
		set_repository_error(repository_error::not_found);
		return std::nullopt;
	}
	for (const property &p : groups[0]->properties)
		if (p.name == name)
			return copy_of(p);
	set_repository_error(repository_error::not_found);
	return std::nullopt;
}

} // namespace fedfs::platform
