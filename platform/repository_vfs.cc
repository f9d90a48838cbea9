// SPDX-License-Identifier: MIT
#include "platform/repository_vfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/c_handles.h"
#include "platform/repository_error.h"
#include "platform/repository_file.h"

namespace fedfs::platform {
namespace {

constexpr const char *vfs_name = "fedfs-repository";

constinit sqlite3_vfs vfs{};
constinit sqlite3_vfs *unix_vfs = nullptr;
constinit pthread_once_t registration = PTHREAD_ONCE_INIT;
constinit bool registered = false;
constinit thread_local bool refused = false;

// Records a side file that failed its check (already recorded and logged
// by side_file_trusted or open_repository_directory).
int refuse_side_file(int code) noexcept
{
	refused = true;
	return code;
}

// The repository's path and the name in its directory of the side file
// name, or false when name does not end in suffix.
bool split_side_name(const char *name, const char *suffix, std::string &repository,
		     std::string &leaf)
{
	std::string full = name;
	std::size_t n = std::strlen(suffix);
	std::size_t slash = full.rfind('/');
	if (full.size() <= n || slash == std::string::npos ||
	    full.compare(full.size() - n, n, suffix) != 0)
		return false;
	repository = full.substr(0, full.size() - n);
	leaf = full.substr(slash + 1);
	return true;
}

// ---- the log and the rollback journal: files of this VFS ----

struct side_file {
	sqlite3_file base; // first: what SQLite holds
	int fd;
	int dir; // kept open until the first sync of a file opened to create
};

side_file &side(sqlite3_file *f) { return *reinterpret_cast<side_file *>(f); }

int side_close(sqlite3_file *f)
{
	side_file &s = side(f);
	::close(s.fd);
	if (s.dir >= 0)
		::close(s.dir);
	s.fd = s.dir = -1;
	return SQLITE_OK;
}

int side_read(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
	auto *to = static_cast<char *>(buffer);
	int done = 0;
	while (done < amount) {
		ssize_t got = ::pread(side(f).fd, to + done,
				      static_cast<std::size_t>(amount - done), offset + done);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return SQLITE_IOERR_READ;
		if (got == 0)
			break;
		done += static_cast<int>(got);
	}
	if (done == amount)
		return SQLITE_OK;
	// SQLite asks for the rest to be zero when the file ends first.
	std::memset(to + done, 0, static_cast<std::size_t>(amount - done));
	return SQLITE_IOERR_SHORT_READ;
}

int side_write(sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset)
{
	const auto *from = static_cast<const char *>(buffer);
	int done = 0;
	while (done < amount) {
		ssize_t put = ::pwrite(side(f).fd, from + done,
				       static_cast<std::size_t>(amount - done), offset + done);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return put < 0 && errno != ENOSPC ? SQLITE_IOERR_WRITE : SQLITE_FULL;
		done += static_cast<int>(put);
	}
	return SQLITE_OK;
}

int side_truncate(sqlite3_file *f, sqlite3_int64 size)
{
	return ::ftruncate(side(f).fd, size) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int side_sync(sqlite3_file *f, int flags)
{
	side_file &s = side(f);
	int rc = (flags & SQLITE_SYNC_DATAONLY) != 0 ? ::fdatasync(s.fd) : ::fsync(s.fd);
	if (rc != 0)
		return SQLITE_IOERR_FSYNC;
	// The first sync of a file that may be new also makes its name in
	// the directory last, as the unix VFS does.
	if (s.dir >= 0) {
		rc = ::fsync(s.dir);
		::close(s.dir);
		s.dir = -1;
		if (rc != 0)
			return SQLITE_IOERR_DIR_FSYNC;
	}
	return SQLITE_OK;
}

int side_file_size(sqlite3_file *f, sqlite3_int64 *size)
{
	struct stat st;
	if (::fstat(side(f).fd, &st) != 0)
		return SQLITE_IOERR_FSTAT;
	*size = st.st_size;
	return SQLITE_OK;
}

// SQLite locks the database file and its shared memory, never a log or a
// journal.
int side_lock(sqlite3_file *, int) { return SQLITE_OK; }
int side_check_reserved(sqlite3_file *, int *reserved)
{
	*reserved = 0;
	return SQLITE_OK;
}
int side_file_control(sqlite3_file *, int, void *) { return SQLITE_NOTFOUND; }
int side_sector_size(sqlite3_file *) { return 4096; }
int side_device(sqlite3_file *) { return 0; }

constexpr sqlite3_io_methods side_methods = {
	1,          side_close,        side_read, side_write,          side_truncate,
	side_sync,  side_file_size,    side_lock, side_lock,           side_check_reserved,
	side_file_control, side_sector_size, side_device,
	nullptr,    nullptr,           nullptr,   nullptr,             nullptr,
	nullptr,
};

// Opens the log or the journal of the repository from its checked
// directory, without following a link, and checks the descriptor: the file
// SQLite then reads and writes is the file checked, whatever happens to
// the name afterwards.
int open_side_file(const char *name, const char *suffix, sqlite3_file *f, int flags,
		   int *out_flags)
{
	std::string repository, leaf;
	if (!split_side_name(name, suffix, repository, leaf))
		return SQLITE_CANTOPEN;
	unique_fd dir = open_repository_directory(repository, false);
	struct stat dir_status;
	if (!dir || ::fstat(dir.get(), &dir_status) != 0)
		return refuse_side_file(SQLITE_PERM);

	int open_flags = O_NOFOLLOW | O_CLOEXEC;
	open_flags |= (flags & SQLITE_OPEN_READWRITE) != 0 ? O_RDWR : O_RDONLY;
	if ((flags & SQLITE_OPEN_CREATE) != 0)
		open_flags |= O_CREAT;
	if ((flags & SQLITE_OPEN_EXCLUSIVE) != 0)
		open_flags |= O_EXCL;
	unique_fd fd(::openat(dir.get(), leaf.c_str(), open_flags, 0600));
	if (!fd) {
		if (errno != ELOOP)
			return SQLITE_CANTOPEN;
		struct stat link;
		if (::fstatat(dir.get(), leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
			return SQLITE_CANTOPEN;
		side_file_trusted(repository, suffix, link, dir_status);
		return refuse_side_file(SQLITE_PERM);
	}
	struct stat st;
	if (::fstat(fd.get(), &st) != 0)
		return SQLITE_IOERR_FSTAT;
	if (!side_file_trusted(repository, suffix, st, dir_status))
		return refuse_side_file(SQLITE_PERM);

	side_file &s = side(f);
	s.fd = fd.release();
	s.dir = (flags & SQLITE_OPEN_CREATE) != 0 ? dir.release() : -1;
	s.base.pMethods = &side_methods;
	if (out_flags != nullptr)
		*out_flags = flags;
	return SQLITE_OK;
}

// ---- the database file: the unix VFS's own, behind a header ----

enum class shm_check : unsigned char { not_yet, trusted, refused };

struct database_file {
	sqlite3_file base; // first: what SQLite holds
	const char *name;  // SQLite's, valid until the file is closed
	shm_check shm;
};

// The unix VFS's file follows the header, aligned for any of its members.
constexpr std::size_t unix_file_offset =
	(sizeof(database_file) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
	alignof(std::max_align_t);

database_file &database(sqlite3_file *f) { return *reinterpret_cast<database_file *>(f); }
sqlite3_file *inner(sqlite3_file *f)
{
	return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) + unix_file_offset);
}
const sqlite3_io_methods &methods(sqlite3_file *f) { return *inner(f)->pMethods; }

int database_close(sqlite3_file *f)
{
	int rc = methods(f).xClose(inner(f));
	f->pMethods = nullptr;
	return rc;
}

// The first mapping of the shared memory on this connection is where the
// unix VFS opens the -shm file (or finds it open in this process already).
// The repository's directory lets no one but root and this user change
// its names, so the file at the name just before and just after that open
// is the file it opened; both are checked before SQLite reads the memory.
int first_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **mapped)
{
	database_file &d = database(f);
	try {
		std::string leaf;
		const char *slash = std::strrchr(d.name, '/');
		leaf = std::string(slash != nullptr ? slash + 1 : d.name) + "-shm";
		unique_fd dir = open_repository_directory(d.name, false);
		struct stat dir_status, before, after;
		if (!dir || ::fstat(dir.get(), &dir_status) != 0) {
			d.shm = shm_check::refused;
			return refuse_side_file(SQLITE_IOERR_SHMOPEN);
		}
		bool existed =
			::fstatat(dir.get(), leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
		if (existed && !side_file_trusted(d.name, "-shm", before, dir_status)) {
			d.shm = shm_check::refused;
			return refuse_side_file(SQLITE_IOERR_SHMOPEN);
		}
		int rc = methods(f).xShmMap(inner(f), region, size, extend, mapped);
		if (rc != SQLITE_OK && rc != SQLITE_READONLY)
			return rc;
		bool trusted;
		if (::fstatat(dir.get(), leaf.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
		    (existed && (after.st_dev != before.st_dev || after.st_ino != before.st_ino)))
			trusted = refuse_repository("repository %s is not used: %s-shm beside "
						    "it was replaced while it was opened; "
						    "try again",
						    d.name, d.name);
		else
			trusted = side_file_trusted(d.name, "-shm", after, dir_status);
		if (!trusted) {
			d.shm = shm_check::refused;
			*mapped = nullptr;
			return refuse_side_file(SQLITE_IOERR_SHMOPEN);
		}
		d.shm = shm_check::trusted;
		return rc;
	} catch (const std::bad_alloc &) {
		return SQLITE_NOMEM;
	}
}

int database_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **mapped)
{
	switch (database(f).shm) {
	case shm_check::trusted:
		return methods(f).xShmMap(inner(f), region, size, extend, mapped);
	case shm_check::refused:
		return SQLITE_IOERR_SHMOPEN;
	case shm_check::not_yet:
		break;
	}
	return first_shm_map(f, region, size, extend, mapped);
}

constexpr sqlite3_io_methods database_methods = {
	3,
	database_close,
	[](sqlite3_file *f, void *b, int n, sqlite3_int64 o) {
		return methods(f).xRead(inner(f), b, n, o);
	},
	[](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) {
		return methods(f).xWrite(inner(f), b, n, o);
	},
	[](sqlite3_file *f, sqlite3_int64 size) { return methods(f).xTruncate(inner(f), size); },
	[](sqlite3_file *f, int flags) { return methods(f).xSync(inner(f), flags); },
	[](sqlite3_file *f, sqlite3_int64 *size) { return methods(f).xFileSize(inner(f), size); },
	[](sqlite3_file *f, int lock) { return methods(f).xLock(inner(f), lock); },
	[](sqlite3_file *f, int lock) { return methods(f).xUnlock(inner(f), lock); },
	[](sqlite3_file *f, int *out) { return methods(f).xCheckReservedLock(inner(f), out); },
	[](sqlite3_file *f, int op, void *arg) {
		return methods(f).xFileControl(inner(f), op, arg);
	},
	[](sqlite3_file *f) { return methods(f).xSectorSize(inner(f)); },
	[](sqlite3_file *f) { return methods(f).xDeviceCharacteristics(inner(f)); },
	database_shm_map,
	[](sqlite3_file *f, int offset, int n, int flags) {
		return methods(f).xShmLock(inner(f), offset, n, flags);
	},
	[](sqlite3_file *f) { methods(f).xShmBarrier(inner(f)); },
	[](sqlite3_file *f, int remove) { return methods(f).xShmUnmap(inner(f), remove); },
	[](sqlite3_file *f, sqlite3_int64 o, int n, void **p) {
		return methods(f).xFetch(inner(f), o, n, p);
	},
	[](sqlite3_file *f, sqlite3_int64 o, void *p) {
		return methods(f).xUnfetch(inner(f), o, p);
	},
};

int open_database_file(const char *name, sqlite3_file *f, int flags, int *out_flags)
{
	database_file &d = database(f);
	d.base.pMethods = nullptr;
	int rc = unix_vfs->xOpen(unix_vfs, name, inner(f), flags, out_flags);
	if (inner(f)->pMethods == nullptr)
		return rc;
	if (inner(f)->pMethods->iVersion < 3) {
		// Not the unix VFS this was written for.
		inner(f)->pMethods->xClose(inner(f));
		return SQLITE_CANTOPEN;
	}
	d.name = name;
	d.shm = shm_check::not_yet;
	d.base.pMethods = &database_methods;
	return rc;
}

int vfs_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags)
{
	f->pMethods = nullptr;
	try {
		if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0)
			return open_side_file(name, "-wal", f, flags, out_flags);
		if (name != nullptr && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0)
			return open_side_file(name, "-journal", f, flags, out_flags);
		if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0)
			return open_database_file(name, f, flags, out_flags);
	} catch (const std::bad_alloc &) {
		return SQLITE_NOMEM;
	}
	// Temporary files: the unix VFS's, in place.
	return unix_vfs->xOpen(unix_vfs, name, f, flags, out_flags);
}

void register_vfs()
{
	unix_vfs = sqlite3_vfs_find("unix");
	if (unix_vfs == nullptr)
		return;
	vfs.iVersion = unix_vfs->iVersion;
	vfs.szOsFile = static_cast<int>(
		std::max(sizeof(side_file),
			 unix_file_offset + static_cast<std::size_t>(unix_vfs->szOsFile)));
	vfs.mxPathname = unix_vfs->mxPathname;
	vfs.zName = vfs_name;
	vfs.xOpen = vfs_open;
	vfs.xDelete = [](sqlite3_vfs *, const char *name, int sync) {
		return unix_vfs->xDelete(unix_vfs, name, sync);
	};
	vfs.xAccess = [](sqlite3_vfs *, const char *name, int what, int *out) {
		return unix_vfs->xAccess(unix_vfs, name, what, out);
	};
	vfs.xFullPathname = [](sqlite3_vfs *, const char *name, int n, char *out) {
		return unix_vfs->xFullPathname(unix_vfs, name, n, out);
	};
	vfs.xDlOpen = [](sqlite3_vfs *, const char *name) {
		return unix_vfs->xDlOpen(unix_vfs, name);
	};
	vfs.xDlError = [](sqlite3_vfs *, int n, char *out) {
		unix_vfs->xDlError(unix_vfs, n, out);
	};
	vfs.xDlSym = [](sqlite3_vfs *, void *lib, const char *symbol) {
		return unix_vfs->xDlSym(unix_vfs, lib, symbol);
	};
	vfs.xDlClose = [](sqlite3_vfs *, void *lib) { unix_vfs->xDlClose(unix_vfs, lib); };
	vfs.xRandomness = [](sqlite3_vfs *, int n, char *out) {
		return unix_vfs->xRandomness(unix_vfs, n, out);
	};
	vfs.xSleep = [](sqlite3_vfs *, int us) { return unix_vfs->xSleep(unix_vfs, us); };
	vfs.xCurrentTime = [](sqlite3_vfs *, double *now) {
		return unix_vfs->xCurrentTime(unix_vfs, now);
	};
	vfs.xGetLastError = [](sqlite3_vfs *, int n, char *out) {
		return unix_vfs->xGetLastError(unix_vfs, n, out);
	};
	// Version 2 at most: the system-call seams of version 3 are the unix
	// VFS's test hooks, left out as SQLite allows.
	if (vfs.iVersion >= 2) {
		vfs.iVersion = 2;
		vfs.xCurrentTimeInt64 = [](sqlite3_vfs *, sqlite3_int64 *now) {
			return unix_vfs->xCurrentTimeInt64(unix_vfs, now);
		};
	}
	registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
}

} // namespace

const char *repository_vfs()
{
	pthread_once(&registration, register_vfs);
	return registered ? vfs_name : nullptr;
}

bool take_side_file_refusal() noexcept { return std::exchange(refused, false); }

} // namespace fedfs::platform
