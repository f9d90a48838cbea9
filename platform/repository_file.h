// SPDX-License-Identifier: MIT
// Where the repository file lives, and opening it safely: created on first
// use (file 0600, new directories 0700), reached without following links,
// and refused when group or others can reach it, when it belongs to another
// user than this one or root, when a directory on its way lets another
// user replace it, or when another user may write the directory that holds
// it (and so plant the files SQLite keeps beside it), since it holds bind
// passwords.
#pragma once

#include <string>

#include <sys/stat.h>

#include "platform/c_handles.h"
#include "platform/repository.h"
#include "platform/sqlite_handles.h"

namespace fedfs::platform {

inline constexpr const char *default_repository_path =
	"/var/lib/fedfs/repository.db";

// The log SQLite keeps beside the file (its -wal) is folded into the file
// once it holds log_fold_pages pages, and cut back to log_limit_bytes after
// that.  The kept connections never close, and a close was the other time
// the log was folded in; a short log is also quick to read for the next
// process that opens the file.
inline constexpr int log_fold_pages = 200;
inline constexpr long log_limit_bytes = 1L << 20;

// FEDFS_REPOSITORY when set and not empty (and the program is not setuid
// or otherwise privileged above its caller), else the default path.
std::string repository_path();

// The open database with its schema and provisioning in place, and the
// status of the file opened in *opened when it is not nullptr; nullptr on
// failure, recorded as the last failure (and logged when the file, its
// directory or a file beside it is not protected).  The database goes
// through repository_vfs(), so every file SQLite opens beside it is
// checked as it is opened; a side file that fails the check fails the
// open, and the database is closed before anything was read from it.
unique_sqlite open_repository_file(struct stat *opened = nullptr,
				   when_absent absent = when_absent::create);

// A database in memory holding what a new repository file holds: what a
// read of a repository that is not there finds.  nullptr on failure,
// recorded.
unique_sqlite open_empty_repository();

// The directory that holds the repository at the absolute path repository,
// reached from the root one directory at a time without following links,
// each checked on its descriptor (see is_protected); missing ones are
// created (0700) when create is true, else reported as not_found.  An
// invalid descriptor on failure, recorded (and logged when refused).
unique_fd open_repository_directory(const std::string &repository, bool create);

// A regular file of root or of the effective user that only its owner can
// reach; otherwise false, recorded as the last failure (and logged unless
// it is no regular file).
bool is_protected(const std::string &path, const struct stat &st);

// Whether st, the status of the file that SQLite keeps beside the
// repository with the name suffix ("-wal", "-shm", "-journal"), is as
// private as the repository: a regular file of root or of the effective
// user that no one else may reach, with no name but this one (one link),
// on the file system of the repository's directory (status dir).
// Otherwise false, recorded and logged.
bool side_file_trusted(const std::string &repository, const char *suffix,
		       const struct stat &st, const struct stat &dir);

// Records an access_denied failure with the text (printf format) and logs
// it; false.
bool refuse_repository(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Creates the tables and the client service with its default group when the
// database has none yet.  Safe when several processes do it at once.
bool provision_repository(sqlite3 *db);

} // namespace fedfs::platform
