// SPDX-License-Identifier: MIT
// A real NFS server for the junction tests: a private NFS-Ganesha started by
// scripts/nfs-server in a temporary directory, exporting its export() on
// 127.0.0.1 at a free port (NFSv4, seen by clients as pseudo()), stopped
// when the program ends (and by itself once the program is gone); and the
// test suite's NFSv4 client (tests/support/nfs4_client.py), which walks a
// path from the server's root as a client crossing it would.
//
//   std::string why;
//   nfs_server *srv = nfs_server::shared(why);
//   if (srv == nullptr) GTEST_SKIP() << why;   // not root, or no Ganesha
//   nfs4_answer a = srv->ask("/export/projects");
//   // a.getfh == "NFS4ERR_MOVED", a.locations() == {"server:/path"}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace fedfs::test {

// What the NFSv4 client saw: each operation's status ("NFS4_OK",
// "NFS4ERR_MOVED", ..., "" when the COMPOUND stopped before it) and the
// fs_locations attribute as JSON ({"fs_root", "locations": [{"servers",
// "rootpath"}]}), null when the reply held none.
struct nfs4_answer {
	std::string lookup;
	std::string getattr;
	std::string getfh;
	nlohmann::json fs_locations;
	// "server,server:/rootpath" of each location.
	std::vector<std::string> locations() const;
};

class nfs_server {
public:
	// The program's server, started on first use; nullptr with why set
	// when it cannot run here (not root, Ganesha not installed).
	static nfs_server *shared(std::string &why);

	const std::string &export_dir() const { return export_dir_; }
	const std::string &pseudo() const { return pseudo_; }
	int port() const { return port_; }

	// PUTROOTFH, LOOKUP of each component of path, then GETATTR
	// {fs_locations}; and the same walk with GETFH.  Throws when the
	// server does not answer.
	nfs4_answer ask(const std::string &path) const;

	~nfs_server();
	nfs_server(const nfs_server &) = delete;
	nfs_server &operator=(const nfs_server &) = delete;

private:
	nfs_server() = default;
	temp_dir dir_;
	std::string export_dir_, pseudo_;
	int port_ = 0;
	int creator_ = 0;
};

} // namespace fedfs::test
