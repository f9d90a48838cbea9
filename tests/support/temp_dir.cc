// SPDX-License-Identifier: MIT
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fedfs::test {

temp_dir::temp_dir()
{
	std::string tmpl = std::filesystem::temp_directory_path() / "fedfs-test-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

scoped_repository::scoped_repository() : file_(dir_.file("repository.db"))
{
	if (const char *p = std::getenv("FEDFS_REPOSITORY")) {
		had_previous_ = true;
		previous_ = p;
	}
	setenv("FEDFS_REPOSITORY", file_.c_str(), 1);
	unsetenv("FEDFS_NSDB_HOST");
	unsetenv("FEDFS_NSDB_PORT");
}

scoped_repository::~scoped_repository()
{
	if (had_previous_)
		setenv("FEDFS_REPOSITORY", previous_.c_str(), 1);
	else
		unsetenv("FEDFS_REPOSITORY");
}

} // namespace fedfs::test
