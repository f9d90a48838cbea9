// SPDX-License-Identifier: MIT
// Where the repository file lives, and opening it safely: created on first
// use (file 0600, new directories 0700), reached without following links,
// and refused when group or others can reach it, when it belongs to another
// user than this one or root, or when a directory on its way lets another
// user replace it, since it holds bind passwords.
#pragma once

#include <string>

#include <sys/stat.h>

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
// failure, recorded as the last failure (and logged when the file is not
// protected).
unique_sqlite open_repository_file(struct stat *opened = nullptr);

// A regular file of root or of the effective user that only its owner can
// reach; otherwise false, recorded as the last failure (and logged unless
// it is no regular file).
bool is_protected(const std::string &path, const struct stat &st);

// Creates the tables and the client service with its default group when the
// database has none yet.  Safe when several processes do it at once.
bool provision_repository(sqlite3 *db);

} // namespace fedfs::platform
