// SPDX-License-Identifier: MIT
// A repository in a known state for the settings fault tests: two stored
// NSDBs and the client defaults, kept as a snapshot of the file so that
// every run starts from exactly the same bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fedfs.h>

#include "tests/support/temp_dir.h"

namespace fedfs::test {

// The settings of one stored NSDB, as fedfs_zorb_update writes them.
struct stored_nsdb {
	std::string host;
	int port;
	std::string binddn, bindpw, nce, certpath, sectype;
	std::string group() const;
	nsdb_info_t record() const; // borrows this object's strings
	// The nine properties of its credential group, by name.
	std::map<std::string, std::string> properties() const;
};

// Every property of a group as stored, by name (booleans as "true" or
// "false"); nothing when the group is missing or cannot be read.
std::optional<std::map<std::string, std::string>> stored_group(const std::string &group);

// The repository file passes SQLite's integrity check.
bool repository_is_sound();

class settings_world {
public:
	// Seeds a fresh repository (FEDFS_REPOSITORY points to it meanwhile).
	settings_world();

	const stored_nsdb &first() const { return first_; }
	const stored_nsdb &second() const { return second_; }
	// One whose password is empty: asked for at the terminal.
	const stored_nsdb &asking() const { return asking_; }
	static constexpr const char *default_host = "nsdb.example.net";
	static constexpr const char *default_port = "3890";

	// Puts the file back as it was seeded.
	void restore() const;
	const std::string &path() const { return repo_.path(); }

private:
	scoped_repository repo_;
	stored_nsdb first_, second_, asking_;
	std::vector<char> snapshot_;
};

} // namespace fedfs::test
