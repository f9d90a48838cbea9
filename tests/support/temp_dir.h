// SPDX-License-Identifier: MIT
// A temporary directory, removed with its contents when the object goes;
// and a repository file inside one, named by FEDFS_REPOSITORY meanwhile.
#pragma once

#include <string>

namespace fedfs::test {

class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Points FEDFS_REPOSITORY at a fresh file for as long as it lives, and puts
// the previous value back afterwards.  FEDFS_NSDB_HOST and FEDFS_NSDB_PORT
// are unset meanwhile, so a developer's environment does not leak in.
class scoped_repository {
public:
	scoped_repository();
	~scoped_repository();
	scoped_repository(const scoped_repository &) = delete;
	scoped_repository &operator=(const scoped_repository &) = delete;

	const std::string &path() const { return file_; }
	const std::string &dir() const { return dir_.path(); }

private:
	temp_dir dir_;
	std::string file_;
	bool had_previous_ = false;
	std::string previous_;
};

} // namespace fedfs::test
