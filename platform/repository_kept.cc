// SPDX-License-Identifier: MIT
#include "platform/repository_kept.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fork_safety.h"
#include "platform/repository_error.h"
#include "platform/repository_file.h"

namespace fedfs::platform {
namespace {

// One statement reads the groups and all their properties, so what it
// yields comes from one read transaction: a whole record or none.  Its
// order is the order of the indexes it walks (group names, property
// names, value positions), so SQLite sorts nothing.
constexpr const char *read_groups_sql =
	"SELECT g.name, p.name, p.kind, v.value "
	"FROM services s "
	"JOIN instances i ON i.service_id = s.id "
	"JOIN property_groups g ON g.service_id = s.id "
	"LEFT JOIN properties p ON p.group_id = g.id "
	"LEFT JOIN property_values v "
	"ON v.group_id = p.group_id AND v.property = p.name "
	"WHERE s.name = ?1 AND i.name = ?2 AND g.name IN (?3, ?4, ?5, ?6) "
	"ORDER BY g.name, p.name, v.position";

// SQLite's count of the commits other connections made to the file, as
// this connection saw it when its read transaction began.  The reader
// never writes, so an unchanged count says that the file holds what an
// earlier read in an earlier transaction found.
constexpr const char *data_version_sql = "PRAGMA data_version";

// A read of the reader, kept to answer the same names again while the file
// is unchanged: the names as asked, the data version of the read
// transaction it came from, and the groups found.
using groups_found = std::shared_ptr<const std::vector<group_contents>>;

struct remembered_read {
	std::size_t count;                     // of names: the FMRI, then the groups'
	std::string names[1 + max_groups_read];
	sqlite3_int64 version;
	groups_found groups;
};

// A process reads the settings of a few NSDBs again and again (each of its
// connections reads one NSDB's); a read of other names takes the oldest
// place.
inline constexpr std::size_t remembered_reads = 16;

// Plain data, constant-initialised and never destroyed: nothing runs at
// load or unload.  Everything but the lock is used under the lock.
struct kept_connection {
	pthread_mutex_t lock;
	sqlite3 *db;
	sqlite3_stmt *read;    // the reader's statements; the writer has none
	sqlite3_stmt *version; // data_version_sql
	pid_t pid;     // the process that opened it
	dev_t device;  // the file it opened
	ino_t inode;
	bool absent;   // no file: the reader's is a new repository in memory
	char *path;    // malloc'ed: the repository path it was opened by
	// The reader's reads on this connection, newest at next - 1.
	remembered_read *remembered[remembered_reads];
	std::size_t next;
};

constinit std::atomic<std::uint64_t> opens{0};

constinit kept_connection reader{PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, nullptr, 0, 0, 0,
				 false, nullptr, {}, 0};
constinit kept_connection writer{PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, nullptr, 0, 0, 0,
				 false, nullptr, {}, 0};
constinit thread_local bool holding_writer = false;

// A fork never happens while another thread reads or writes on a kept
// connection, so the child finds the locks free (or held by the thread
// that forked, which gives them back); the child then opens connections of
// its own.  The writer's lock is taken first, as a thread holding the
// writer may read.
constinit thread_local bool fork_took_writer = false;
void before_fork(void *)
{
	fork_took_writer = !holding_writer;
	if (fork_took_writer)
		pthread_mutex_lock(&writer.lock);
	pthread_mutex_lock(&reader.lock);
}
void after_fork(void *)
{
	pthread_mutex_unlock(&reader.lock);
	if (fork_took_writer)
		pthread_mutex_unlock(&writer.lock);
}
constinit fork_participant fork_part{before_fork, after_fork, after_fork, nullptr};

// Before either lock is first taken, so that no fork finds one held.
void lock_kept(kept_connection &k)
{
	take_part_in_forks(fork_part);
	pthread_mutex_lock(&k.lock);
}

class lock_guard {
public:
	explicit lock_guard(kept_connection &k) : k_(k) { lock_kept(k_); }
	~lock_guard() { pthread_mutex_unlock(&k_.lock); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;

private:
	kept_connection &k_;
};

// Under the lock.  In a child after a fork this closes the parent's
// connection as the child's copy: the parent holds its own locks, and the
// copy is closed without folding the log into the file, since a close
// that found itself the last connection (once the parent has lost its
// locks, say) would fold and remove the log under the parent's feet.
// What was read on the connection is forgotten with it (the values are
// wiped as they go).
void drop(kept_connection &k) noexcept
{
	if (k.db != nullptr && k.pid != ::getpid())
		sqlite3_db_config(k.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
	sqlite3_finalize(k.read);
	sqlite3_finalize(k.version);
	sqlite3_close_v2(k.db);
	std::free(k.path);
	k.db = nullptr;
	k.read = nullptr;
	k.version = nullptr;
	k.path = nullptr;
	for (remembered_read *&r : k.remembered) {
		delete r;
		r = nullptr;
	}
	k.next = 0;
}

// Under the lock: the kept connection, opened when there is none or when
// it no longer belongs to this process and path; nullptr on failure.  The
// reader's comes with its statement prepared.  A repository that is not
// there is not created for the reader (absent is when_absent::report
// then): it reads a new repository in memory, until a file is there.
sqlite3 *connection(kept_connection &k, const std::string &path, when_absent absent)
{
	if (k.db != nullptr &&
	    (k.pid != ::getpid() || std::strcmp(k.path, path.c_str()) != 0))
		drop(k);
	if (k.db != nullptr) {
		// The same checks as a fresh open, on every use; a file put in
		// its place is opened anew.
		// lstat: a link put at the name is not the file opened.
		struct stat st;
		int rc = ::lstat(path.c_str(), &st);
		if (k.absent && rc != 0 && (errno == ENOENT || errno == ENOTDIR))
			return k.db;
		if (!k.absent && rc == 0 && st.st_dev == k.device && st.st_ino == k.inode) {
			if (is_protected(path, st))
				return k.db;
			drop(k);
			return nullptr;
		}
		drop(k);
	}

	struct stat opened = {};
	unique_sqlite db = open_repository_file(&opened, absent);
	bool in_memory = false;
	if (!db && absent == when_absent::report &&
	    last_error() == repository_error::not_found && &k == &reader) {
		db = open_empty_repository();
		in_memory = true;
	}
	if (!db)
		return nullptr;
	sqlite3_stmt *read = nullptr, *version = nullptr;
	if (&k == &reader &&
	    (sqlite3_prepare_v3(db.get(), read_groups_sql, -1, SQLITE_PREPARE_PERSISTENT,
				&read, nullptr) != SQLITE_OK ||
	     sqlite3_prepare_v3(db.get(), data_version_sql, -1, SQLITE_PREPARE_PERSISTENT,
				&version, nullptr) != SQLITE_OK)) {
		record_sqlite_failure(db.get(), "prepare");
		sqlite3_finalize(read);
		return nullptr;
	}
	char *kept_path = static_cast<char *>(std::malloc(path.size() + 1));
	if (kept_path == nullptr) {
		sqlite3_finalize(read);
		sqlite3_finalize(version);
		set_repository_error(repository_error::no_memory);
		return nullptr;
	}
	std::memcpy(kept_path, path.c_str(), path.size() + 1);
	k.db = db.release();
	k.read = read;
	k.version = version;
	k.pid = ::getpid();
	k.device = opened.st_dev;
	k.inode = opened.st_ino;
	k.absent = in_memory;
	k.path = kept_path;
	opens.fetch_add(1, std::memory_order_relaxed);
	return k.db;
}

// Resets the statement when the read is over, which ends its read
// transaction.
class statement_use {
public:
	explicit statement_use(sqlite3_stmt *st) : st_(st) {}
	~statement_use()
	{
		sqlite3_reset(st_);
		sqlite3_clear_bindings(st_);
	}
	statement_use(const statement_use &) = delete;
	statement_use &operator=(const statement_use &) = delete;

private:
	sqlite3_stmt *st_;
};

// Binds text that outlives the statement's use (statement_use clears the
// bindings), so SQLite need not copy it.
bool bind_borrowed(sqlite3_stmt *st, int index, std::string_view text)
{
	return sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_STATIC,
				   SQLITE_UTF8) == SQLITE_OK;
}

bool same_text(sqlite3_stmt *st, int column, std::string_view text)
{
	const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
	auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
	return p != nullptr && std::string_view(p, size) == text;
}

// Steps through the rows of the bound statement into groups (in the order
// of their names).
bool collect(sqlite3 *db, sqlite3_stmt *st, std::vector<group_contents> &groups)
{
	int rc;
	while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
		if (groups.empty() || !same_text(st, 0, groups.back().name))
			groups.push_back({column_string(st, 0), {}});
		group_contents &g = groups.back();
		if (sqlite3_column_type(st, 1) == SQLITE_NULL)
			continue; // a group without properties
		if (g.properties.empty() || !same_text(st, 1, g.properties.back().name)) {
			property prop;
			prop.name = column_string(st, 1);
			prop.kind = same_text(st, 2, "boolean") ? value_kind::boolean
								: value_kind::string;
			g.properties.push_back(std::move(prop));
		}
		property &prop = g.properties.back();
		if (sqlite3_column_type(st, 3) == SQLITE_NULL)
			continue;
		if (prop.kind == value_kind::boolean)
			prop.values.emplace_back(sqlite3_column_int64(st, 3) != 0);
		else
			add_text_value(prop, st, 3);
	}
	if (rc == SQLITE_DONE)
		return true;
	record_sqlite_failure(db, "read groups");
	return false;
}

bool split_instance(std::string_view fmri, std::string_view &service_name,
		    std::string_view &instance_name)
{
	constexpr std::string_view scheme = "svc:/";
	std::size_t colon = fmri.rfind(':');
	if (fmri.substr(0, scheme.size()) != scheme || colon == std::string_view::npos ||
	    colon <= scheme.size() || colon + 1 == fmri.size()) {
		set_repository_error(repository_error::invalid_argument,
				     "invalid argument: not an instance FMRI");
		return false;
	}
	service_name = fmri.substr(scheme.size(), colon - scheme.size());
	instance_name = fmri.substr(colon + 1);
	return true;
}

// Under the lock, in the read transaction: the groups of names as the
// file holds them.
bool read_anew(sqlite3 *db, std::string_view service_name, std::string_view instance_name,
	       std::initializer_list<std::string_view> names, std::vector<group_contents> &groups)
{
	statement_use use(reader.read);
	bool ok = bind_borrowed(reader.read, 1, service_name) &&
		  bind_borrowed(reader.read, 2, instance_name);
	// Fewer names than parameters: the last one fills the rest.
	for (std::size_t i = 0; ok && i < max_groups_read; ++i)
		ok = bind_borrowed(reader.read, static_cast<int>(3 + i),
				   names.begin()[std::min(i, names.size() - 1)]);
	if (!ok) {
		record_sqlite_failure(db, "bind");
		return false;
	}
	return collect(db, reader.read, groups);
}

bool same_read(const remembered_read &r, std::string_view fmri,
	       std::initializer_list<std::string_view> names)
{
	if (r.count != names.size() + 1 || r.names[0] != fmri)
		return false;
	for (std::size_t i = 0; i < names.size(); ++i)
		if (r.names[i + 1] != names.begin()[i])
			return false;
	return true;
}

// Under the lock: an earlier read of the same names whose file has not
// changed since (the same data version), or nullptr.
const remembered_read *remembered(const kept_connection &k, std::string_view fmri,
				  std::initializer_list<std::string_view> names,
				  sqlite3_int64 version)
{
	for (const remembered_read *r : k.remembered)
		if (r != nullptr && r->version == version && same_read(*r, fmri, names))
			return r;
	return nullptr;
}

// Under the lock: keeps a read of data version version in place of any
// earlier one of the same names, or of the oldest.  Without the memory for
// it nothing is kept, and the next read asks SQLite again.
void remember(kept_connection &k, std::string_view fmri,
	      std::initializer_list<std::string_view> names, sqlite3_int64 version,
	      const groups_found &groups) noexcept
{
	std::size_t place = k.next;
	for (std::size_t i = 0; i < remembered_reads; ++i)
		if (k.remembered[i] != nullptr && same_read(*k.remembered[i], fmri, names))
			place = i;
	try {
		auto r = std::make_unique<remembered_read>();
		r->count = names.size() + 1;
		r->names[0] = fmri;
		for (std::size_t i = 0; i < names.size(); ++i)
			r->names[i + 1] = names.begin()[i];
		r->version = version;
		r->groups = groups;
		delete k.remembered[place];
		k.remembered[place] = r.release();
		if (place == k.next)
			k.next = (k.next + 1) % remembered_reads;
	} catch (const std::bad_alloc &) {
	}
}

} // namespace

const property *group_contents::find(std::string_view property_name) const
{
	for (const property &p : properties)
		if (p.name == property_name)
			return &p;
	set_repository_error(repository_error::not_found);
	return nullptr;
}

bool read_groups(std::string_view fmri, std::initializer_list<std::string_view> names,
		 groups_read &out)
{
	std::string_view service_name, instance_name;
	if (names.size() < 1 || names.size() > max_groups_read) {
		set_repository_error(repository_error::invalid_argument);
		return false;
	}
	if (!split_instance(fmri, service_name, instance_name))
		return false;
	std::string path = repository_path();
	groups_found groups;
	{
		lock_guard held(reader);
		sqlite3 *db = connection(reader, path, when_absent::report);
		if (db == nullptr)
			return false;
		bool ok;
		{
			// The data version is read in the read transaction that
			// the groups are read in, if they are: the statement holds
			// it open until it is reset.
			statement_use transaction(reader.version);
			ok = sqlite3_step(reader.version) == SQLITE_ROW;
			const sqlite3_int64 version =
				ok ? sqlite3_column_int64(reader.version, 0) : 0;
			const remembered_read *earlier =
				ok ? remembered(reader, fmri, names, version) : nullptr;
			if (!ok) {
				record_sqlite_failure(db, "read data version");
			} else if (earlier != nullptr) {
				groups = earlier->groups;
			} else {
				auto fresh = std::make_shared<std::vector<group_contents>>();
				ok = read_anew(db, service_name, instance_name, names, *fresh);
				if (ok) {
					groups = std::move(fresh);
					remember(reader, fmri, names, version, groups);
				}
			}
		}
		if (!ok) {
			// Whatever went wrong, the next read starts afresh.
			drop(reader);
			return false;
		}
	}
	out.named_ = {};
	out.count_ = names.size();
	for (std::size_t i = 0; i < names.size(); ++i)
		for (const group_contents &g : *groups)
			if (!names.begin()[i].empty() && g.name == names.begin()[i])
				out.named_[i] = &g;
	out.all_ = std::move(groups);
	return true;
}

std::uint64_t kept_repository_opens() noexcept
{
	return opens.load(std::memory_order_relaxed);
}

sqlite3 *hold_kept_writer(when_absent absent)
{
	std::string path = repository_path();
	lock_kept(writer);
	sqlite3 *db = nullptr;
	try {
		db = connection(writer, path, absent);
	} catch (...) {
		pthread_mutex_unlock(&writer.lock);
		throw;
	}
	if (db == nullptr) {
		pthread_mutex_unlock(&writer.lock);
		return nullptr;
	}
	holding_writer = true;
	return db;
}

void release_kept_writer(sqlite3 *db) noexcept
{
	if (!sqlite3_get_autocommit(db))
		rollback(db);
	// A write transaction that cannot be ended would keep every other
	// writer out: closing the connection ends it.
	if (!sqlite3_get_autocommit(db))
		drop(writer);
	holding_writer = false;
	pthread_mutex_unlock(&writer.lock);
}

bool kept_writer_held() noexcept { return holding_writer; }

void close_kept_repository() noexcept
{
	for (kept_connection *k : {&writer, &reader}) {
		lock_guard held(*k);
		drop(*k);
	}
}

} // namespace fedfs::platform
