#include "platform/repository_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/repository_error.h"

namespace fedfs::platform {
namespace {

// Waits this long for another process's write transaction to finish.
constexpr int busy_timeout_ms = 30000;

// Creates each missing directory above path with mode 0700.
bool create_parent_directories(const std::string &path)
{
	for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
	     slash = path.find('/', slash + 1)) {
		std::string dir = path.substr(0, slash);
		if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
			continue;
		set_repository_error(repository_error::access_denied,
				     "cannot create directory %s: %s",
				     dir.c_str(), std::strerror(errno));
		return false;
	}
	return true;
}

// Makes sure the file exists, creating it (and its directories) when not.
bool create_if_missing(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) == 0)
		return true;
	if (errno != ENOENT) {
		set_repository_error(repository_error::access_denied,
				     "cannot access repository %s: %s",
				     path.c_str(), std::strerror(errno));
		return false;
	}
	if (!create_parent_directories(path))
		return false;
	// O_EXCL: a file that another process created meanwhile is kept.
	unique_fd fd(::open(path.c_str(),
			    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
			    0600));
	if (!fd && errno != EEXIST) {
		set_repository_error(repository_error::access_denied,
				     "cannot create repository %s: %s",
				     path.c_str(), std::strerror(errno));
		return false;
	}
	return true;
}

bool stat_repository(const std::string &path, struct stat &st)
{
	if (::stat(path.c_str(), &st) == 0)
		return true;
	set_repository_error(repository_error::access_denied,
			     "cannot access repository %s: %s", path.c_str(),
			     std::strerror(errno));
	return false;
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
	if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
		set_repository_error(
			repository_error::access_denied,
			"repository %s has group or world access (mode %04o); "
			"it holds credentials, so it is not used until its "
			"permissions are u=rw (0600) or less",
			path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
		log_message(LOG_ERR, "%s", last_error_text());
		return false;
	}
	return true;
}

std::string repository_path()
{
	const char *env = std::getenv("FEDFS_REPOSITORY");
	if (env != nullptr && *env != '\0')
		return env;
	return default_repository_path;
}

unique_sqlite open_repository_file(struct stat *opened)
{
	std::string path = repository_path();
	struct stat before;
	if (!create_if_missing(path) || !stat_repository(path, before) ||
	    !is_protected(path, before))
		return nullptr;

	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE,
				 nullptr);
	unique_sqlite db(raw);
	if (rc != SQLITE_OK) {
		set_repository_error(rc == SQLITE_NOMEM ? repository_error::no_memory
							: repository_error::access_denied,
				     "cannot open repository %s: %s",
				     path.c_str(),
				     raw != nullptr ? sqlite3_errmsg(raw)
						    : "out of memory");
		return nullptr;
	}
	// The file checked above must be the one opened.
	struct stat after;
	if (!stat_repository(path, after))
		return nullptr;
	if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
		set_repository_error(repository_error::access_denied,
				     "repository %s was replaced while it was "
				     "opened; try again",
				     path.c_str());
		return nullptr;
	}
	if (opened != nullptr)
		*opened = after;
	sqlite3_busy_timeout(db.get(), busy_timeout_ms);
	if (!execute(db.get(), "PRAGMA foreign_keys = ON") ||
	    !provision_repository(db.get()))
		return nullptr;
	return db;
}

} // namespace fedfs::platform
