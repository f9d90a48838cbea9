// SPDX-License-Identifier: MIT
#include "junction_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fedfs.h>

#include "args.h"
#include "nsdb_address.h"
#include "owned.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

int open_directory(int at, const char *name)
{
	return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::optional<std::string> fd_attribute(int fd, const char *name)
{
	for (;;) {
		ssize_t size = fgetxattr(fd, name, nullptr, 0);
		if (size < 0)
			return std::nullopt;
		std::string value(static_cast<size_t>(size), '\0');
		ssize_t got = fgetxattr(fd, name, value.data(), value.size());
		if (got == size)
			return value;
		if (got < 0 && errno != ERANGE)
			return std::nullopt;
		// It changed between the two calls: read it again.
	}
}

bool has_junction_marks(int fd)
{
	char byte;
	return fgetxattr(fd, origin_attribute, &byte, 0) >= 0 ||
	       fgetxattr(fd, "user.TRVKreferral", &byte, 0) >= 0;
}

void walk(int dirfd, const std::string &path, dev_t dev, std::vector<std::string> &found,
	  std::vector<std::string> &skipped)
{
	int copy = dup(dirfd);
	std::unique_ptr<DIR, int (*)(DIR *)> dir(copy < 0 ? nullptr : fdopendir(copy), closedir);
	if (!dir) {
		if (copy >= 0)
			close(copy);
		skipped.push_back(path + ": " + std::strerror(errno));
		return;
	}
	std::vector<std::string> names;
	while (dirent *e = readdir(dir.get())) {
		std::string_view name = e->d_name;
		if (name == "." || name == "..")
			continue;
		if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)
			names.emplace_back(name);
	}
	std::sort(names.begin(), names.end());
	for (const auto &name : names) {
		const std::string child = path == "/" ? "/" + name : path + "/" + name;
		descriptor fd(open_directory(dirfd, name.c_str()));
		if (fd.get() < 0) {
			// A link, or no directory after all: nothing to search.
			if (errno != ELOOP && errno != ENOTDIR)
				skipped.push_back(child + ": " + std::strerror(errno));
			continue;
		}
		struct stat st;
		if (fstat(fd.get(), &st) != 0 || st.st_dev != dev)
			continue; // another file system
		if (has_junction_marks(fd.get()))
			found.push_back(child);
		else
			walk(fd.get(), child, dev, found, skipped);
	}
}

} // namespace

std::string origin_text(const junction_origin &origin)
{
	char mode[16];
	std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(origin.mode & 07777));
	std::string text = "fsn=" + origin.fsn + "\nnsdb=" + origin.nsdb + "\nfs_root=" +
			   origin.fs_root + "\nmode=" + mode + "\n";
	if (origin.ganesha)
		text += "for=ganesha\n";
	return text;
}

std::optional<junction_origin> parse_origin(std::string_view text)
{
	junction_origin origin;
	bool have_mode = false;
	while (!text.empty()) {
		size_t end = text.find('\n');
		std::string_view line = text.substr(0, end);
		text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
		size_t eq = line.find('=');
		if (eq == std::string_view::npos)
			continue;
		std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
		if (key == "fsn")
			origin.fsn = value;
		else if (key == "nsdb")
			origin.nsdb = value;
		else if (key == "fs_root")
			origin.fs_root = value;
		else if (key == "for")
			origin.ganesha = value == "ganesha";
		else if (key == "mode") {
			char *endp = nullptr;
			std::string v(value);
			unsigned long m = std::strtoul(v.c_str(), &endp, 8);
			have_mode = endp != v.c_str() && *endp == '\0' && m <= 07777;
			origin.mode = static_cast<mode_t>(m);
		}
	}
	try {
		check_uuid(origin.fsn, "FSN");
		(void)parse_nsdb_address(origin.nsdb, "NSDB", false);
	} catch (const usage_error &) {
		return std::nullopt;
	}
	if (!have_mode || origin.fs_root.empty())
		return std::nullopt;
	return origin;
}

junction_dir::junction_dir(const std::string &path)
	: path_(path), fd_(open_directory(AT_FDCWD, path.c_str()))
{
	if (fd_.get() < 0) {
		int error = errno;
		// O_DIRECTORY answers a link with ENOTDIR before O_NOFOLLOW can.
		struct stat st;
		if (error == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
			error = ELOOP;
		if (error == ELOOP)
			throw usage_error(path + ": a symbolic link (a junction is a directory; "
						 "links are not followed)");
		if (error == ENOTDIR)
			throw usage_error(path + ": not a directory");
		throw usage_error(path + ": " + std::strerror(error));
	}
	struct stat st;
	if (fstat(fd_.get(), &st) != 0)
		fail("examining it", errno);
	dev_ = st.st_dev;
	ino_ = st.st_ino;
}

void junction_dir::fail(const std::string &what, int error) const
{
	if (error == ENOTSUP)
		throw operation_failed(path_ + ": " + what +
				       " failed: its file system keeps no user extended attributes "
				       "(mount it with user_xattr where it has that option, or make "
				       "the junction on another file system)");
	if (error == E2BIG || error == ENOSPC)
		throw operation_failed(path_ + ": " + what + " failed: " + std::strerror(error) +
				       " (more than its file system keeps in one extended "
				       "attribute: ext4 keeps about 4 KiB, XFS and tmpfs 64 KiB)");
	throw operation_failed(path_ + ": " + what + " failed: " + std::strerror(error));
}

std::optional<std::string> junction_dir::attribute(const char *name) const
{
	std::optional<std::string> value = fd_attribute(fd_.get(), name);
	if (!value && errno != ENODATA && errno != ENOTSUP)
		fail(std::string("reading ") + name, errno);
	return value;
}

void junction_dir::set_attribute(const char *name, std::string_view value) const
{
	if (fsetxattr(fd_.get(), name, value.data(), value.size(), 0) != 0)
		fail(std::string("writing ") + name, errno);
}

void junction_dir::remove_attribute(const char *name) const
{
	if (fremovexattr(fd_.get(), name) != 0 && errno != ENODATA && errno != ENOTSUP)
		fail(std::string("removing ") + name, errno);
}

mode_t junction_dir::mode() const
{
	struct stat st;
	if (fstat(fd_.get(), &st) != 0)
		fail("examining it", errno);
	return st.st_mode & 07777;
}

void junction_dir::set_mode(mode_t mode) const
{
	if (fchmod(fd_.get(), mode) != 0)
		fail("changing its mode", errno);
}

void junction_dir::check_still_here() const
{
	struct stat st;
	if (lstat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
		throw operation_failed(path_ + ": replaced by another file meanwhile; nothing more "
					       "was written");
}

std::optional<std::vector<char>> junction_dir::data() const
{
	check_still_here();
	size_t len = 0;
	owned_text bytes(fedfs_get_rp_data(path_.c_str(), &len));
	if (!bytes) {
		if (errno == ENOMEM)
			throw std::bad_alloc();
		if (errno == ENODATA || errno == ENOTSUP)
			return std::nullopt;
		fail("reading its junction data", errno);
	}
	check_still_here();
	return std::vector<char>(bytes.get(), bytes.get() + len);
}

void junction_dir::set_data(const std::vector<char> &data) const
{
	check_still_here();
	if (fedfs_set_rp_data(path_.c_str(), data.data(), data.size()) != 0)
		fail("writing its junction data", errno);
	check_still_here();
}

void junction_dir::remove_data() const
{
	check_still_here();
	if (fedfs_remove_rp_data(path_.c_str()) != 0 && errno != ENOTSUP)
		fail("removing its junction data", errno);
}

std::optional<junction_origin> junction_dir::origin() const
{
	std::optional<std::string> text = attribute(origin_attribute);
	if (!text)
		return std::nullopt;
	std::optional<junction_origin> origin = parse_origin(*text);
	if (!origin)
		throw operation_failed(path_ + ": its " + std::string(origin_attribute) +
				       " attribute is damaged (no FSN, NSDB, fs_root or mode); "
				       "setfattr -x " + origin_attribute + " " + path_ + " removes it, and the "
				       "junction can then be made again");
	return origin;
}

bool junction_dir::is_junction() const { return has_junction_marks(fd_.get()); }

std::string absolute_path(const std::string &path)
{
	namespace fs = std::filesystem;
	fs::path p = fs::absolute(fs::path(path)).lexically_normal();
	if (p.has_filename() == false && p.has_parent_path())
		p = p.parent_path();
	if (p == p.root_path())
		return p.string();
	fs::path parent = fs::canonical(p.parent_path());
	return (parent / p.filename()).string();
}

std::vector<std::string> junctions_below(const std::string &tree, std::vector<std::string> &skipped)
{
	// The walk starts from the directory checked here, opened once.
	junction_dir top(tree);
	std::vector<std::string> found;
	if (top.is_junction()) {
		found.push_back(tree);
		return found;
	}
	walk(top.fd(),
	     tree.size() > 1 && tree.back() == '/' ? tree.substr(0, tree.size() - 1) : tree,
	     top.device(), found, skipped);
	return found;
}

} // namespace fedfs::tool
