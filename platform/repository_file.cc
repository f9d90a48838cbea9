// SPDX-License-Identifier: MIT
#include "platform/repository_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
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
#include "platform/repository_vfs.h"
#include "platform/trusted_path.h"

namespace fedfs::platform {
namespace {

// Waits this long for another process's write transaction to finish.
constexpr int busy_timeout_ms = 30000;

// Files SQLite keeps beside the repository, by the suffix of their names.
constexpr const char *side_files[] = {"-wal", "-shm", "-journal"};

// path without "." or empty parts; nothing (and the failure recorded and
// logged) for a relative path, which would make the settings depend on the
// working directory, or a path with a ".." part.
std::optional<std::string> absolute_path(const std::string &path)
{
	if (path.front() != '/') {
		refuse_repository("repository %s is not used: FEDFS_REPOSITORY must be an "
		                  "absolute path, not one relative to the working directory; "
		                  "give the full path, such as %s",
		                  path.c_str(), default_repository_path);
		return std::nullopt;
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
			refuse_repository("repository %s is not used: its path has a \"..\" "
			                  "part; give the path without it",
			                  path.c_str());
			return std::nullopt;
		}
		clean += '/';
		clean += part;
	}
	return clean;
}

bool report_absent(const std::string &full)
{
	set_repository_error(repository_error::not_found, "repository %s does not exist",
			     full.c_str());
	return false;
}

// The status of the repository file itself in dir, without following a
// link at its name, created (0600) when it is not there.  The file is not
// opened here: closing a descriptor of it would drop the locks that this
// process's SQLite connections hold on it (POSIX record locks belong to
// the process and the file, not to the descriptor).
bool stat_leaf(int dir, const std::string &full, const char *leaf, struct stat &st,
	       bool create)
{
	int rc = ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW);
	if (rc != 0 && errno == ENOENT && !create)
		return report_absent(full);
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
		return refuse_repository("repository %s is a symbolic link, which is not "
			                 "followed; remove the link, or set FEDFS_REPOSITORY "
			                 "to the real file",
			                 full.c_str());
	return true;
}

// The files SQLite opens beside the repository, as they are before SQLite
// opens any: each that is there must be as private as the repository.
// (The VFS checks each again as SQLite opens it.)
bool side_files_trusted(int dir, const std::string &full, const char *leaf)
{
	struct stat dir_status;
	if (::fstat(dir, &dir_status) != 0)
		return refuse_repository("cannot open the directory of repository %s: %s",
		                         full.c_str(), std::strerror(errno));
	for (const char *suffix : side_files) {
		std::string name = std::string(leaf) + suffix;
		struct stat st;
		if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    !side_file_trusted(full, suffix, st, dir_status))
			return false;
	}
	return true;
}

} // namespace

bool refuse_repository(const char *format, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, format);
	std::vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	set_repository_error(repository_error::access_denied, "%s", text);
	log_message(LOG_ERR, "%s", text);
	return false;
}

unique_fd open_repository_directory(const std::string &full, bool create)
{
	// Anyone else who may write the directory that holds the repository
	// could plant the files SQLite makes beside it (its -wal, -shm and
	// -journal) in the moment between a check of them and SQLite's open,
	// keep them open, and read or change the settings through them.
	const trusted_path way{
		"repository", full, "plant files beside it",
		text_of("keep the repository in a directory that only you can write, such as "
			"~/.local/state/fedfs or $XDG_RUNTIME_DIR/fedfs "
			"(FEDFS_REPOSITORY=~/.local/state/fedfs/repository.db), or leave "
			"FEDFS_REPOSITORY unset for the system default %s",
			default_repository_path),
		[](walk_failure failure, const std::string &text) {
			if (failure == walk_failure::refused)
				refuse_repository("%s", text.c_str());
			else
				set_repository_error(failure == walk_failure::absent
							     ? repository_error::not_found
							     : repository_error::access_denied,
						     "%s", text.c_str());
		}};
	return open_trusted_directory(way, create);
}

bool side_file_trusted(const std::string &repository, const char *suffix,
		       const struct stat &st, const struct stat &dir)
{
	const char *name = repository.c_str();
	if (!S_ISREG(st.st_mode))
		return refuse_repository("repository %s is not used: %s%s beside it is not a "
			                 "regular file; remove it",
			                 name, name, suffix);
	if (!trusted_owner(st.st_uid))
		return refuse_repository("repository %s is not used: %s%s beside it belongs to "
			                 "uid %u, neither root nor this user (uid %u); remove it",
			                 name, name, suffix, static_cast<unsigned>(st.st_uid),
			                 static_cast<unsigned>(::geteuid()));
	if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
		return refuse_repository("repository %s is not used: %s%s beside it has group "
			                 "or world access (mode %04o); make it u=rw (chmod 600)",
			                 name, name, suffix,
			                 static_cast<unsigned>(st.st_mode & 07777));
	if (st.st_dev != dir.st_dev)
		return refuse_repository("repository %s is not used: %s%s beside it is on another "
			                 "file system than its directory (mounted there), so it "
			                 "is reachable from elsewhere too; unmount it",
			                 name, name, suffix);
	if (st.st_nlink != 1)
		return refuse_repository("repository %s is not used: %s%s beside it has %lu "
			                 "names, so it is reachable from elsewhere too; remove "
			                 "it and its other names (find -samefile)",
			                 name, name, suffix,
			                 static_cast<unsigned long>(st.st_nlink));
	return true;
}

bool is_protected(const std::string &path, const struct stat &st)
{
	if (!S_ISREG(st.st_mode)) {
		set_repository_error(repository_error::access_denied,
				     "repository %s is not a regular file",
				     path.c_str());
		return false;
	}
	if (!trusted_owner(st.st_uid))
		return refuse_repository("repository %s belongs to uid %u, neither root nor "
			                 "this user (uid %u); it holds credentials, so it "
			                 "is not used: remove it, or give it to uid %u "
			                 "(chown)",
			                 path.c_str(), static_cast<unsigned>(st.st_uid),
			                 static_cast<unsigned>(::geteuid()),
			                 static_cast<unsigned>(::geteuid()));
	if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
		return refuse_repository("repository %s has group or world access (mode %04o); "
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

unique_sqlite open_repository_file(struct stat *opened, when_absent absent)
{
	take_side_file_refusal(); // none of an earlier open counts here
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
	bool create = absent == when_absent::create;
	unique_fd dir = open_repository_directory(*full, create);
	if (!dir)
		return nullptr;
	struct stat checked;
	if (!stat_leaf(dir.get(), *full, leaf.c_str(), checked, create))
		return nullptr;
	if (!is_protected(*full, checked) ||
	    !side_files_trusted(dir.get(), *full, leaf.c_str()))
		return nullptr;
	const char *vfs = repository_vfs();
	if (vfs == nullptr) {
		set_repository_error(repository_error::backend,
				     "cannot open repository %s: this SQLite has no "
				     "unix VFS",
				     full->c_str());
		return nullptr;
	}

	// SQLite opens the file by name, refusing links on the way.  The
	// directories checked above let only root or this user change what
	// the name leads to; the file SQLite opened must be the one checked.
	// Every connection is used by one thread at a time (the kept ones
	// under their locks), so SQLite need not lock it on each call.
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(full->c_str(), &raw,
				 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
				 vfs);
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
	// in free pages of the file.  The first read (of the schema version,
	// in the provisioning) is where SQLite opens the files beside the
	// repository, each checked by the VFS before SQLite reads it.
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

namespace fedfs::platform {

unique_sqlite open_empty_repository()
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(":memory:", &raw,
				 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
	unique_sqlite db(raw);
	if (rc != SQLITE_OK) {
		record_sqlite_failure(raw, "open");
		return nullptr;
	}
	if (!execute(db.get(), "PRAGMA foreign_keys = ON") || !provision_repository(db.get()))
		return nullptr;
	return db;
}

} // namespace fedfs::platform
