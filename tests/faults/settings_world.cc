// SPDX-License-Identifier: MIT
#include "tests/faults/settings_world.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/repository.h"
#include "platform/repository_kept.h"
#include "settings/settings_values.h"

namespace fedfs::test {

std::string stored_nsdb::group() const
{
	std::string name = "cred_" + host + "_" + std::to_string(port);
	for (auto &c : name)
		if (c == '.' || c == ',' || c == '=')
			c = '_';
	return name;
}

nsdb_info_t stored_nsdb::record() const
{
	auto text = [](const std::string &s) { return const_cast<char *>(s.c_str()); };
	return {text(binddn), text(bindpw), text(nce), text(certpath), text(sectype)};
}

std::map<std::string, std::string> stored_nsdb::properties() const
{
	return {{"hostname", host},
		{"port", std::to_string(port)},
		{"nce", nce},
		{"binddn", binddn},
		{"bindpw", bindpw},
		{"sectype", sectype},
		{"certpath", certpath},
		{"read_authorization", "quorvan.zorb.read.fedfs"},
		{"value_authorization", "quorvan.zorb.value.fedfs"}};
}

std::optional<std::map<std::string, std::string>> stored_group(const std::string &group)
{
	std::optional<settings::client_service> cs = settings::open_client_service();
	if (!cs)
		return std::nullopt;
	platform::repository &repo = cs->repo;
	auto pg = repo.get_group(cs->svc, group);
	if (!pg)
		return std::nullopt;
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(repo.db(), "SELECT name FROM properties WHERE group_id = ?1", -1,
			       &st, nullptr) != SQLITE_OK)
		return std::nullopt;
	sqlite3_bind_int64(st, 1, pg->id);
	std::vector<std::string> names;
	while (sqlite3_step(st) == SQLITE_ROW)
		names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
	sqlite3_finalize(st);

	std::map<std::string, std::string> values;
	for (const auto &name : names) {
		auto prop = repo.get_property(*pg, name);
		if (!prop)
			return std::nullopt;
		if (const std::string *s = prop->first_string())
			values[name] = *s;
		else if (auto b = prop->first_boolean())
			values[name] = *b ? "true" : "false";
		else
			values[name] = "(no value)";
	}
	return values;
}

bool repository_is_sound()
{
	auto repo = platform::repository::open();
	if (!repo)
		return false;
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(repo->db(), "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
		return false;
	bool ok = sqlite3_step(st) == SQLITE_ROW &&
		  std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) == "ok";
	sqlite3_finalize(st);
	return ok;
}

settings_world::settings_world()
	: first_{"nsdb.example.net", 389, "cn=reader,o=fedfs", "first-Secret#pw",
		 "ou=fedfs,o=fedfs", "/etc/fedfs/ca.pem", "FEDFS_SEC_TLS"},
	  second_{"10.1.2.3", 636, "cn=other,o=fedfs", "second-Secret#pw", "o=other", "",
		  "FEDFS_SEC_NONE"},
	  asking_{"asking.example.net", 389, "cn=asker,o=fedfs", "", "ou=fedfs,o=fedfs", "", ""}
{
	for (const stored_nsdb *n : {&first_, &second_, &asking_}) {
		nsdb_info_t info = n->record();
		if (fedfs_zorb_update(n->host.c_str(), n->port, &info) != 0)
			throw std::runtime_error("cannot seed the repository");
	}
	if (fedfs_set_default("hostname", default_host) != 0 ||
	    fedfs_set_default("port", default_port) != 0 || fedfs_set_loopback(B_FALSE) != 0)
		throw std::runtime_error("cannot seed the defaults");
	// With every connection closed, the log is folded into the file, so
	// the file alone is the whole repository.
	platform::close_kept_repository();
	std::ifstream in(path(), std::ios::binary);
	snapshot_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	if (snapshot_.empty())
		throw std::runtime_error("cannot read the seeded repository");
}

void settings_world::restore() const
{
	// The logs of the file being replaced must not be read into the
	// snapshot.
	platform::close_kept_repository();
	for (const char *suffix : {"-journal", "-wal", "-shm"})
		::unlink((path() + suffix).c_str());
	std::ofstream out(path(), std::ios::binary | std::ios::trunc);
	out.write(snapshot_.data(), static_cast<std::streamsize>(snapshot_.size()));
	if (!out)
		throw std::runtime_error("cannot restore the repository");
}

} // namespace fedfs::test
