// SPDX-License-Identifier: MIT
// The repository on two connections kept for the whole process, one for
// reads and one for writes: each opened on first use, opened again after a
// fork or when the file at the repository path is no longer the one it
// opened, and checked on every use like a fresh open (a file that group or
// others can reach, or another user's, is refused; a link put at the name
// is not the file opened).  Settings are read and written from many
// threads at once: each connection is used by one thread at a time, and
// reads do not wait for writes.  The reader answers a read of the same
// names again from its earlier read while SQLite's data version says no
// other connection committed since.  A kept writer makes a commit one sync of
// the log: a connection opened for each write creates the log anew and
// folds it into the file again when it closes.  Nothing of it runs at load
// or unload.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/repository.h"

namespace fedfs::platform {

// A property group with its properties, as read in one read transaction.
struct group_contents {
	std::string name;
	std::vector<property> properties;

	// The property of that name, or nullptr with not_found recorded.
	const property *find(std::string_view property_name) const;
};

inline constexpr std::size_t max_groups_read = 4;

// What one read found for the names it was given, in their order: each
// group, or nullptr where there is no group of that name.  The groups are
// never changed once read, and are shared with the later reads that find
// the file unchanged; they live as long as any object that holds them.
class groups_read {
public:
	const group_contents *operator[](std::size_t i) const noexcept { return named_[i]; }
	std::span<const group_contents *const> named() const noexcept
	{
		return {named_.data(), count_};
	}
	// What the groups were read into.  A later read that the reader
	// answers from this one (the file unchanged) hands out the same
	// object, which stays what it is for as long as anyone holds it: so
	// holding it and comparing tells an unchanged read without looking.
	std::shared_ptr<const void> source() const noexcept { return all_; }

private:
	friend bool read_groups(std::string_view, std::initializer_list<std::string_view>,
				groups_read &);
	std::shared_ptr<const std::vector<group_contents>> all_;
	std::array<const group_contents *, max_groups_read> named_{};
	std::size_t count_ = 0;
};

// Reads the groups of the instance's service named in names (one to
// max_groups_read, distinct; "" names no group) in one read transaction on
// the kept connection, into out.  False on failure, recorded as the
// calling thread's last failure.  A repository that is not there is not
// created: the read finds what a new one holds (the default group only).
bool read_groups(std::string_view fmri, std::initializer_list<std::string_view> names,
		 groups_read &out);

// The kept connection for writes, held by the calling thread until it
// gives it back with release_kept_writer(); nullptr on failure (recorded as
// the last failure), and then not held.  With when_absent::report a
// repository that is not there is not created (not_found is recorded).
sqlite3 *hold_kept_writer(when_absent absent = when_absent::create);
// Gives the kept connection for writes back.  A transaction left open on it
// is rolled back, so that no other writer waits for it; a connection that
// still holds one is closed.
void release_kept_writer(sqlite3 *db) noexcept;
// Whether the calling thread holds the kept connection for writes.
bool kept_writer_held() noexcept;

// Closes the kept connections; the next use opens them again.  For programs
// (and tests) that account for every block they allocate.
void close_kept_repository() noexcept;

// How many times this process has opened a kept connection, for reads or
// for writes.
std::uint64_t kept_repository_opens() noexcept;

} // namespace fedfs::platform
