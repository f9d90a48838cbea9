// SPDX-License-Identifier: MIT
// The SQLite VFS that the repository is opened through, over SQLite's own
// "unix" VFS.  The files SQLite keeps beside the repository are checked at
// the moment SQLite opens them, before it reads a byte of them: its log
// (-wal) and rollback journal (-journal) are opened by this VFS itself,
// from the repository's checked directory without following a link, and
// checked on that descriptor, which is the one SQLite then reads and
// writes; the shared-memory index (-shm), which the unix VFS opens inside
// the database file's first mapping, is checked in the repository's
// directory just before that open and just after it.  A side file that
// fails the check fails SQLite's operation, and the refusal is recorded
// and logged like every other.
#pragma once

namespace fedfs::platform {

// The VFS's name for sqlite3_open_v2(), registered on first use (not as
// SQLite's default); nullptr when SQLite has no "unix" VFS to build on.
const char *repository_vfs();

// Whether this VFS refused a side file in the calling thread since the
// last call: the repository's recorded failure then says why, and the
// SQLite failure that followed does not replace it.
bool take_side_file_refusal() noexcept;

} // namespace fedfs::platform
