// SPDX-License-Identifier: MIT
// The configuration repository: services with their instances, typed
// property groups, and string and boolean properties holding one or more
// values, kept in an SQLite file.  Writes go through transactions that
// commit only when the group is still at the version they started from, so
// concurrent writers (threads or processes) never overwrite what they have
// not seen.  Every failure records a code and a text for the calling thread
// (last_error(), last_error_text()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sqlite_handles.h"

namespace fedfs::platform {

// The instance whose service holds the client's settings.
inline constexpr std::string_view client_instance =
	"svc:/network/nfs/fedfs-client:default";

// Longest group, property or type name, and longest string value, in bytes.
inline constexpr std::size_t max_name_length = 1024;
inline constexpr std::size_t max_value_length = 4096;

enum class repository_error {
	none,
	not_found,        // no group, property, service or instance of that name
	exists,           // a group or property of that name is already there
	deleted,          // the group was deleted after it was looked up
	invalid_argument, // an empty or over-long name or value, a bad FMRI
	not_set,          // a transaction used without being started
	type_mismatch,    // a property holds no value of the kind asked for
	access_denied,    // the file cannot be opened, or is not protected
	backend,          // the database failed
	no_memory,        // the database ran out of memory
};

// The code and text of the calling thread's last repository failure.  The
// text stays valid until the next failure in the same thread.
repository_error last_error() noexcept;
const char *last_error_text() noexcept;

// What opening the repository does when its file or a directory on its
// path is not there.
enum class when_absent {
	create, // creates them (directories 0700, the file 0600)
	report, // creates nothing: nullptr, with not_found recorded
};

enum class value_kind { string, boolean };
using property_value = std::variant<std::string, bool>;

// A property as read.  Its string values may be secrets (a bind password),
// so they are wiped when the property goes.
struct property {
	std::string name;
	value_kind kind = value_kind::string;
	std::vector<property_value> values;

	property() = default;
	property(const property &) = default;
	property(property &&) noexcept = default;
	property &operator=(const property &) = default;
	property &operator=(property &&) noexcept = default;
	~property();

	// The first value when it is of that kind, borrowed from the
	// property; otherwise nothing, with type_mismatch recorded as the
	// last failure.
	const std::string *first_string() const;
	std::optional<bool> first_boolean() const;
};

// Wipes the string values (a password among them) before they are freed.
void wipe_values(std::vector<property_value> &values) noexcept;

// Adds the text of a result column to the property's values, built in
// place: no temporary copy of what may be a secret.
void add_text_value(property &prop, sqlite3_stmt *st, int column);

// A copy of the property; throws std::bad_alloc.
property copy_of(const property &p);

struct service {
	std::int64_t id = 0;
	std::int64_t instance_id = 0;
};

// A property group as it was when it was read: its version is what a
// transaction started on it expects to find at commit.
struct property_group {
	std::int64_t id = 0;
	std::string name;
	std::string type;
	std::int64_t version = 0;
};

// The groups of one type, in the order they were added.  next() yields 1
// with the next group, 0 at the end, -1 on failure.
class group_iterator {
public:
	explicit group_iterator(std::vector<property_group> groups)
		: groups_(std::move(groups)) {}
	int next(property_group &out);

private:
	std::vector<property_group> groups_;
	std::size_t position_ = 0;
};

// A connection to the repository.  Opening it creates and provisions the
// repository on first use.
class repository {
public:
	// A connection of its own, closed when the object goes.
	static std::optional<repository> open();
	// The process's kept connection for writes (platform/repository_kept.h),
	// held by this thread until the object goes.  A thread that holds it
	// already gets a connection of its own, as another writer would.  With
	// when_absent::report a repository that is not there is not created:
	// nothing, with not_found recorded.
	static std::optional<repository> open_kept(when_absent absent = when_absent::create);

	// The service of an instance FMRI "svc:/SERVICE:INSTANCE".
	std::optional<service> decode_instance(std::string_view fmri);

	std::optional<property_group> get_group(const service &svc,
						std::string_view name);
	std::optional<property_group> add_group(const service &svc,
						std::string_view name,
						std::string_view type,
						std::uint32_t flags);
	bool delete_group(const property_group &group);
	std::optional<group_iterator> groups_of_type(const service &svc,
						     std::string_view type);
	// Brings the group object to the repository's latest version.
	bool update_group(property_group &group);

	// A property of the group; not_found when it has none of that name.
	std::optional<property> get_property(const property_group &group,
					     std::string_view name);

	// Records a refresh of the instance (its refresh count goes up).
	bool refresh_instance(std::string_view fmri);
	std::optional<std::int64_t> refresh_count(std::string_view fmri);

	sqlite3 *db() const noexcept { return db_.get(); }

private:
	// Closes a connection of its own, or gives the kept one back.
	using handle = std::unique_ptr<sqlite3, void (*)(sqlite3 *) noexcept>;

	explicit repository(handle db) : db_(std::move(db)) {}
	std::optional<service> find_instance(std::string_view fmri);

	handle db_;
};

// Reads one property of a group of an instance's service, on the process's
// kept connection (platform/repository_kept.h).
std::optional<property> read_property(std::string_view fmri,
				      std::string_view group,
				      std::string_view name);

enum class entry_action {
	change, // the property must exist; its kind and values are replaced
	create, // the property must not exist yet
	set,    // created, or its kind and values replaced
};

// Changes to one group, written together by commit() in one SQLite
// transaction: a reader sees the group as it was or with all of them.
class transaction {
public:
	explicit transaction(repository &repo) : repo_(&repo) {}
	transaction(const transaction &) = delete;
	transaction &operator=(const transaction &) = delete;
	~transaction() { clear_entries(); }

	// Remembers the group and its version; drops entries of an earlier
	// attempt.  The group object must outlive the transaction; a
	// successful commit brings its version up to the one it wrote.
	bool start(property_group &group);
	// As start(), for a group that commit() adds to the service (with the
	// name and type of the group object, no flags) before writing its
	// entries; the commit yields 0 when a group of that name is there by
	// then.  A successful commit fills in the group's id and version.
	bool start_new(const service &svc, property_group &group);
	// The commit also records a refresh of the service's instance.
	void refresh_on_commit(const service &svc) noexcept { refresh_ = svc.instance_id; }
	bool add_entry(entry_action action, std::string_view name,
		       value_kind kind, std::vector<property_value> values);
	// 1 when committed; 0 when the group changed since start() (nothing
	// is written); -1 on failure.
	int commit();
	void reset() noexcept;

private:
	struct entry {
		entry_action action;
		std::string name;
		value_kind kind;
		std::vector<property_value> values;
	};
	void clear_entries() noexcept;

	bool write_entry(std::int64_t group_id, const entry &e);

	repository *repo_;
	property_group *group_ = nullptr;
	std::int64_t new_in_service_ = 0; // the service to add the group to
	std::int64_t refresh_ = 0;        // the instance to refresh, if any
	std::vector<entry> entries_;
};

// Test seam: a function that commit() runs after start() and before it
// looks at the group's version.  Commits made from inside the hook do not
// run it again.  nullptr removes it; the previous hook is returned.
using commit_hook = void (*)();
commit_hook set_commit_hook(commit_hook hook) noexcept;

} // namespace fedfs::platform
