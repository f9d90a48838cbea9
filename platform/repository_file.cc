// SPDX-License-Identifier: MIT
#include "platform/repository_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/c_handles.h"
#include "platform/log.h"
#include "platform/repository_error.h"

namespace fedfs::platform {
namespace {

// Waits this long for another process's write transaction to finish.
constexpr int busy_timeout_ms = 30000;

// Files SQLite keeps beside the repository, by the suffix of their names.
constexpr const char *side_files[] = {"-wal", "-shm", "-journal"};

// Records an access_denied failure and logs it: every refusal of a file
// or directory that someone else could control says what to change.
template <class... Args>
bool refuse(const char *format, Args... args)
{
	set_repository_error(repository_error::access_denied, format, args...);
	log_message(LOG_ERR, "%s", last_error_text());
	return false;
}

bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == ::geteuid(); }

// A directory on the way to the repository: only root or this user may
// change what its names lead to, unless it is sticky (then others cannot
// rename or remove what is ours).
bool is_trusted_directory(const std::string &repository, const std::string &dir,
			  const struct stat &st)
{
	if (!trusted_owner(st.st_uid))
		return refuse("repository %s is not used: directory %s belongs to "
			      "uid %u, neither root nor this user (uid %u), who "
			      "could replace it; put the repository in a "
			      "directory owned by root or by uid %u",
			      repository.c_str(), dir.c_str(),
			      static_cast<unsigned>(st.st_uid),
			      static_cast<unsigned>(::geteuid()),
			      static_cast<unsigned>(::geteuid()));
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
		return refuse("repository %s is not used: directory %s is writable "
			      "by group or others (mode %04o), who could replace "
			      "it; make it writable by its owner only "
			      "(chmod go-w %s)",
			      repository.c_str(), dir.c_str(),
			      static_cast<unsigned>(st.st_mode & 07777), dir.c_str());
	return true;
}

// The directory that holds the repository: a shared one (writable by
// others and sticky, as /tmp is) only when it is this user's.  In another
// user's shared directory, others could plant the files SQLite makes
// beside the repository (its -wal, -shm and -journal) between our check
// of them and SQLite's open.
bool may_hold_repository(const std::string &repository, const std::string &dir,
			 const struct stat &st)
{
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || st.st_uid == ::geteuid())
		return true;
	return refuse("repository %s is not used: directory %s is shared with "
		      "others (mode %04o) and belongs to uid %u, not to this user "
		      "(uid %u), so others could plant files beside the "
		      "repository; put it in a directory of your own",
		      repository.c_str(), dir.c_str(),
		      static_cast<unsigned>(st.st_mode & 07777),
		      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
}

// The absolute form of path, without "." or empty parts; nothing (and the
// failure recorded) for a path with a ".." part.
std::optional<std::string> absolute_path(const std::string &path)
{
	std::string full;
	if (path.front() != '/') {
		char *cwd = ::getcwd(nullptr, 0);
		if (cwd == nullptr) {
			set_repository_error(repository_error::access_denied,
					     "cannot resolve repository %s: %s",
					     path.c_str(), std::strerror(errno));
			return std::nullopt;
		}
		full = cwd;
		std::free(cwd);
	}
	std::string clean;
	std::size_t start = 0;
	while (start <= path.size()) {
		std::size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		std::string_view part(path.data() + start, end - start);
		start = end + 1;
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			refuse("repository %s is not used: its path has a \"..\" "
			       "part; give the path without it",
			       path.c_str());
			return std::nullopt;
		}
		clean += '/';
		clean += part;
	}
	if (path.front() != '/')
		clean = (full == "/" ? "" : full) + clean;
	return clean;
}

// Opens the directory that holds the repository at the absolute path
// full, from the root down, one part at a time without following links,
// each checked on its descriptor; a missing directory is created with mode
// 0700.  Nothing on failure (recorded, and logged when refused).
unique_fd open_parent_directory(const std::string &full)
{
	unique_fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	std::string walked = "/";
	std::size_t start = 1;
	for (;;) {
		struct stat st;
		if (!dir || ::fstat(dir.get(), &st) != 0) {
			set_repository_error(repository_error::access_denied,
					     "cannot open directory %s: %s",
					     walked.c_str(), std::strerror(errno));
			return unique_fd();
		}
		if (!is_trusted_directory(full, walked, st))
			return unique_fd();
		std::size_t slash = full.find('/', start);
		if (slash == std::string::npos)
			return may_hold_repository(full, walked, st) ? std::move(dir) : unique_fd();
		std::string name = full.substr(start, slash - start);
		walked = full.substr(0, slash);
		start = slash + 1;

		int fd = ::openat(dir.get(), name.c_str(),
				  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT) {
			if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
				set_repository_error(repository_error::access_denied,
						     "cannot create directory %s: %s",
						     walked.c_str(), std::strerror(errno));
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
				refuse("repository %s is not used: %s is a symbolic "
				       "link, and links on its path are not "
				       "followed; give the path without links "
				       "(realpath)",
				       full.c_str(), walked.c_str());
				return unique_fd();
			}
			set_repository_error(repository_error::access_denied,
					     "cannot open directory %s: %s",
					     walked.c_str(), std::strerror(error));
			return unique_fd();
		}
		dir = unique_fd(fd);
	}
}

// The status of the repository file itself in dir, without following a
// link at its name, created (0600) when it is not there.  The file is not
// opened here: closing a descriptor of it would drop the locks that this
// process's SQLite connections hold on it (POSIX record locks belong to
// the process and the file, not to the descriptor).
bool stat_leaf(int dir, const std::string &full, const char *leaf, struct stat &st)
{
	int rc = ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW);
	if (rc != 0 && errno == ENOENT) {
		// O_EXCL: a file that another process created meanwhile is
		// kept.  A new file is open nowhere else, so closing it is safe.
		unique_fd created(::openat(dir, leaf,
					   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
					   0600));
		if (!created && errno != EEXIST) {
			set_repository_error(repository_error::access_denied,
					     "cannot create repository %s: %s",
					     full.c_str(), std::strerror(errno));
			return false;
		}
		created.reset();
		rc = ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW);
	}
	if (rc != 0) {
		set_repository_error(repository_error::access_denied,
				     "cannot access repository %s: %s",
				     full.c_str(), std::strerror(errno));
		return false;
	}
	if (S_ISLNK(st.st_mode))
		return refuse("repository %s is a symbolic link, which is not "
			      "followed; remove the link, or set FEDFS_REPOSITORY "
			      "to the real file",
			      full.c_str());
	return true;
}

// The files SQLite opens beside the repository by name: any that is there
// must be as much ours as the repository.
bool side_files_trusted(int dir, const std::string &full, const char *leaf)
{
	for (const char *suffix : side_files) {
		std::string name = std::string(leaf) + suffix;
		struct stat st;
		if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		if (!S_ISREG(st.st_mode) || !trusted_owner(st.st_uid))
			return refuse("repository %s is not used: %s%s beside it is "
				      "not a regular file of root or of this user "
				      "(uid %u); remove it",
				      full.c_str(), full.c_str(), suffix,
				      static_cast<unsigned>(::geteuid()));
	}
	return true;
}

} // namespace

bool is_protected(const std::string &path, const struct stat &st)
{
	if (!S_ISREG(st.st_mode)) {
		set_repository_error(repository_error::access_denied,
				     "repository %s is not a regular file",
				     path.c_str());
		return false;
	}
	if (!trusted_owner(st.st_uid))
		return refuse("repository %s belongs to uid %u, neither root nor "
			      "this user (uid %u); it holds credentials, so it "
			      "is not used: remove it, or give it to uid %u "
			      "(chown)",
			      path.c_str(), static_cast<unsigned>(st.st_uid),
			      static_cast<unsigned>(::geteuid()),
			      static_cast<unsigned>(::geteuid()));
	if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
		return refuse("repository %s has group or world access (mode %04o); "
			      "it holds credentials, so it is not used until its "
			      "permissions are u=rw (0600) or less",
			      path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
	return true;
}

std::string repository_path()
{
	// Not taken from the environment of a setuid or file-capability
	// program: its caller would choose where the credentials go.
	const char *env = secure_getenv("FEDFS_REPOSITORY");
	if (env != nullptr && *env != '\0')
		return env;
	return default_repository_path;
}

unique_sqlite open_repository_file(struct stat *opened)
{
	std::optional<std::string> full = absolute_path(repository_path());
	if (!full)
		return nullptr;
	std::size_t slash = full->rfind('/');
	std::string leaf = full->substr(slash + 1);
	if (leaf.empty()) {
		set_repository_error(repository_error::access_denied,
				     "repository %s is not a regular file",
				     full->c_str());
		return nullptr;
	}
	unique_fd dir = open_parent_directory(*full);
	if (!dir)
		return nullptr;
	struct stat checked;
	if (!stat_leaf(dir.get(), *full, leaf.c_str(), checked))
		return nullptr;
	if (!is_protected(*full, checked) ||
	    !side_files_trusted(dir.get(), *full, leaf.c_str()))
		return nullptr;

	// SQLite opens the file by name, refusing links on the way.  The
	// directories checked above let only root or this user change what
	// the name leads to; the file SQLite opened must be the one checked.
	// Every connection is used by one thread at a time (the kept ones
	// under their locks), so SQLite need not lock it on each call.
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(full->c_str(), &raw,
				 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
				 nullptr);
	unique_sqlite db(raw);
	if (rc != SQLITE_OK) {
		set_repository_error(rc == SQLITE_NOMEM ? repository_error::no_memory
							: repository_error::access_denied,
				     "cannot open repository %s: %s",
				     full->c_str(),
				     raw != nullptr ? sqlite3_errmsg(raw)
						    : "out of memory");
		return nullptr;
	}
	struct stat now;
	if (::fstatat(dir.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
	    now.st_dev != checked.st_dev || now.st_ino != checked.st_ino) {
		set_repository_error(repository_error::access_denied,
				     "repository %s was replaced while it was "
				     "opened; try again",
				     full->c_str());
		return nullptr;
	}
	if (opened != nullptr)
		*opened = checked;
	sqlite3_busy_timeout(db.get(), busy_timeout_ms);
	// Deleted settings (an old bind password) are overwritten, not left
	// in free pages of the file.
	if (!execute(db.get(), "PRAGMA foreign_keys = ON") ||
	    !execute(db.get(), "PRAGMA secure_delete = ON") ||
	    !provision_repository(db.get()))
		return nullptr;
	sqlite3_wal_autocheckpoint(db.get(), log_fold_pages);
	std::string limit = "PRAGMA journal_size_limit = " + std::to_string(log_limit_bytes);
	if (!execute(db.get(), limit.c_str()))
		return nullptr;
	return db;
}

} // namespace fedfs::platform
