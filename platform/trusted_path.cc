// SPDX-License-Identifier: MIT
#include "platform/trusted_path.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fedfs::platform {
namespace {

unsigned euid() noexcept { return static_cast<unsigned>(::geteuid()); }

bool refuse(const trusted_path &p, const std::string &text)
{
	p.report(walk_failure::refused, text);
	return false;
}

// A directory on the way: only root or this user may change what its names
// lead to, unless it is sticky (then others cannot rename or remove what is
// ours).
bool is_trusted_directory(const trusted_path &p, const std::string &dir, const struct stat &st)
{
	if (!trusted_owner(st.st_uid))
		return refuse(p, text_of("%s %s is not used: directory %s belongs to uid %u, "
					 "neither root nor this user (uid %u), who could "
					 "replace it; put the %s in a directory owned by root "
					 "or by uid %u",
					 p.noun, p.path.c_str(), dir.c_str(),
					 static_cast<unsigned>(st.st_uid), euid(), p.noun, euid()));
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
		return refuse(p, text_of("%s %s is not used: directory %s is writable by group "
					 "or others (mode %04o), who could replace it; make it "
					 "writable by its owner only (chmod go-w %s)",
					 p.noun, p.path.c_str(), dir.c_str(),
					 static_cast<unsigned>(st.st_mode & 07777), dir.c_str()));
	return true;
}

// The directory that holds the file: writable by its owner alone (root or
// this user, checked on the way), whoever that is and whether or not it is
// sticky; a sticky directory stops others from removing our files, not from
// making new ones where ours are yet to be.
bool may_hold(const trusted_path &p, const std::string &dir, const struct stat &st)
{
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
		return true;
	return refuse(p, text_of("%s %s is not used: its directory %s may be written by "
				 "others (mode %04o), who could %s; %s",
				 p.noun, p.path.c_str(), dir.c_str(),
				 static_cast<unsigned>(st.st_mode & 07777), p.holder_threat,
				 p.holder_advice.c_str()));
}

} // namespace

bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == ::geteuid(); }

std::string text_of(const char *format, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, format);
	std::vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	return text;
}

unique_fd open_trusted_directory(const trusted_path &p, bool create)
{
	const std::string &full = p.path;
	unique_fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	std::string walked = "/";
	std::size_t start = 1;
	for (;;) {
		struct stat st;
		if (!dir || ::fstat(dir.get(), &st) != 0) {
			p.report(walk_failure::inaccessible,
				 text_of("cannot open directory %s: %s", walked.c_str(),
					 std::strerror(errno)));
			return unique_fd();
		}
		if (!is_trusted_directory(p, walked, st))
			return unique_fd();
		std::size_t slash = full.find('/', start);
		if (slash == std::string::npos)
			return may_hold(p, walked, st) ? std::move(dir) : unique_fd();
		std::string name = full.substr(start, slash - start);
		walked = full.substr(0, slash);
		start = slash + 1;

		int fd = ::openat(dir.get(), name.c_str(),
				  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT && !create) {
			p.report(walk_failure::absent,
				 text_of("%s %s does not exist", p.noun, full.c_str()));
			return unique_fd();
		}
		if (fd < 0 && errno == ENOENT) {
			if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
				p.report(walk_failure::inaccessible,
					 text_of("cannot create directory %s: %s", walked.c_str(),
						 std::strerror(errno)));
				return unique_fd();
			}
			fd = ::openat(dir.get(), name.c_str(),
				      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		}
		if (fd < 0) {
			int error = errno;
			struct stat link;
			if (::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISLNK(link.st_mode)) {
				refuse(p, text_of("%s %s is not used: %s is a symbolic link, and "
						  "links on its path are not followed; give the "
						  "path without links (realpath)",
						  p.noun, full.c_str(), walked.c_str()));
				return unique_fd();
			}
			p.report(walk_failure::inaccessible,
				 text_of("cannot open directory %s: %s", walked.c_str(),
					 std::strerror(error)));
			return unique_fd();
		}
		dir = unique_fd(fd);
	}
}

} // namespace fedfs::platform
