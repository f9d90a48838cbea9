// SPDX-License-Identifier: MIT
// What the junction tests share: FSNs and FSLs made and changed on the test
// NSDB through the fedfs command, and junctions read and written on disk
// (the junction data decoded, other attributes, the mode).
#pragma once

#include <fedfs.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"

namespace fedfs::test {

struct fsn_made {
	std::string fsn;
	std::vector<std::string> fsls; // in the order of the locations given
};

// The shared NSDB, emptied, with the command's arguments to reach it.
class junction_nsdb {
public:
	junction_nsdb(nsdb_server &srv, const temp_dir &files);

	std::string address() const; // HOST:PORT
	std::vector<std::string> reader() const; // --nsdb HOST:PORT
	std::vector<std::string> admin() const;  // the same, bound as the admin

	// Each throws when the command fails.
	fsn_made create_fsn(const std::vector<std::string> &locations) const;
	std::string add_fsl(const std::string &fsn, const std::string &location) const;
	void delete_fsl(const fsn_made &fsn, size_t index) const;
	void delete_fsn(const fsn_made &fsn) const; // with its FSLs

private:
	nsdb_server &srv_;
	std::string password_file_;
};

// A junction's data decoded: fs_root and "server,server:/path" of each
// location (empty when there is no XDR fs_locations4), and the bytes.
struct junction_data {
	std::string fs_root;
	std::vector<std::string> locations;
	std::string raw;
};
junction_data read_junction_data(const std::string &path);

// Writes locs, encoded, as the junction data of path.
void set_junction_data(const std::string &path, fs_locations4 locs);

// An extended attribute of path (not following a link), or nullopt.
std::optional<std::string> xattr(const std::string &path, const std::string &name);

// The permission bits of path (sticky bit included).
unsigned mode_of(const std::string &path);

// Whether done() came true within the time given, asked every 50 ms.
bool eventually(const std::function<bool()> &done,
		std::chrono::seconds within = std::chrono::seconds(20));

} // namespace fedfs::test
