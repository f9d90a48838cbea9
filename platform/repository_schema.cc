// SPDX-License-Identifier: MIT
// The tables of the repository, and its provisioning as the client's
// service manifest would do it.
#include "platform/repository_file.h"
#include "platform/repository_error.h"

namespace fedfs::platform {
namespace {

constexpr int schema_version = 1;

// Group ids are never reused (AUTOINCREMENT), so a group object of a
// deleted group cannot reach a new group of the same name.
constexpr const char *schema_sql = R"sql(
CREATE TABLE services (
	id INTEGER PRIMARY KEY,
	name TEXT NOT NULL UNIQUE);
CREATE TABLE instances (
	id INTEGER PRIMARY KEY,
	service_id INTEGER NOT NULL REFERENCES services(id) ON DELETE CASCADE,
	name TEXT NOT NULL,
	refresh_count INTEGER NOT NULL DEFAULT 0,
	UNIQUE (service_id, name));
CREATE TABLE property_groups (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	service_id INTEGER NOT NULL REFERENCES services(id) ON DELETE CASCADE,
	name TEXT NOT NULL,
	type TEXT NOT NULL,
	flags INTEGER NOT NULL DEFAULT 0,
	version INTEGER NOT NULL DEFAULT 1,
	UNIQUE (service_id, name));
CREATE TABLE properties (
	group_id INTEGER NOT NULL REFERENCES property_groups(id) ON DELETE CASCADE,
	name TEXT NOT NULL,
	kind TEXT NOT NULL CHECK (kind IN ('string', 'boolean')),
	PRIMARY KEY (group_id, name));
CREATE TABLE property_values (
	group_id INTEGER NOT NULL,
	property TEXT NOT NULL,
	position INTEGER NOT NULL,
	value NOT NULL,
	PRIMARY KEY (group_id, property, position),
	FOREIGN KEY (group_id, property)
		REFERENCES properties(group_id, name) ON DELETE CASCADE);

INSERT INTO services (id, name) VALUES (1, 'network/nfs/fedfs-client');
INSERT INTO instances (service_id, name) VALUES (1, 'default');
INSERT INTO property_groups (id, service_id, name, type)
	VALUES (1, 1, 'default', 'application');
INSERT INTO properties (group_id, name, kind) VALUES
	(1, 'hostname', 'string'),
	(1, 'port', 'string'),
	(1, 'force_loopback', 'boolean');
INSERT INTO property_values (group_id, property, position, value) VALUES
	(1, 'hostname', 0, ''),
	(1, 'port', 0, ''),
	(1, 'force_loopback', 0, 0);
PRAGMA user_version = 1;
)sql";

std::optional<int> stored_schema_version(sqlite3 *db)
{
	unique_stmt st = prepare(db, "PRAGMA user_version");
	if (!st)
		return std::nullopt;
	if (sqlite3_step(st.get()) != SQLITE_ROW) {
		record_sqlite_failure(db, "read schema version");
		return std::nullopt;
	}
	return sqlite3_column_int(st.get(), 0);
}

} // namespace

bool provision_repository(sqlite3 *db)
{
	std::optional<int> version = stored_schema_version(db);
	if (!version)
		return false;
	if (*version == schema_version)
		return true;
	if (*version != 0) {
		set_repository_error(repository_error::backend,
				     "repository has schema version %d, this "
				     "library knows version %d",
				     *version, schema_version);
		return false;
	}

	// Under the write lock, look again: another process may have
	// provisioned the file since the first look.
	if (!execute(db, "BEGIN IMMEDIATE"))
		return false;
	version = stored_schema_version(db);
	bool ok = version.has_value();
	bool provisioning = ok && *version == 0;
	if (provisioning)
		ok = execute(db, schema_sql);
	if (!ok || !execute(db, "COMMIT")) {
		rollback(db);
		return false;
	}
	// Write-ahead logging lets readers go on while another process
	// writes; the mode is kept in the file.  When the switch finds the
	// file busy, the file simply stays in rollback-journal mode, which is
	// as safe.
	if (provisioning)
		sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr,
			     nullptr);
	return true;
}

} // namespace fedfs::platform
