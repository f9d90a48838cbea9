// Reads of the repository on one connection kept for the whole process:
// opened on first use, opened again after a fork or when the file at the
// repository path is no longer the one it opened, and checked on every use
// like a fresh open (a file that group or others can reach, or another
// user's, is refused; a link put at the name is not the file opened).
// Settings are read from many threads at once: the connection is used by
// one thread at a time.  Nothing of it runs at load or unload.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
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

// Reads the groups of the instance's service named in names (one to
// max_groups_read, distinct; "" names no group) in one read transaction on
// the kept connection: out holds, in the order of names, each group or
// nothing when there is no group of that name.  False on failure, recorded as the calling thread's last failure.
bool read_groups(std::string_view fmri, std::initializer_list<std::string_view> names,
		 std::vector<std::optional<group_contents>> &out);

// Closes the kept connection; the next read opens it again.  For programs
// (and tests) that account for every block they allocate.
void close_kept_repository() noexcept;

// How many times this process has opened the kept connection.
std::uint64_t kept_repository_opens() noexcept;

} // namespace fedfs::platform
