// SPDX-License-Identifier: MIT
// Location strings "SERVER:PATH" turned into the FSL records that nsdb_add
// takes.  The split is at the last colon, so the server part may hold
// colons (an IPv6 address) while the path holds none.  Both parts are
// copied by length: the caller's strings are only read, so literals are
// fine and the call is thread-safe.
#include <memory>
#include <string_view>

#include "fedfs.h"
#include "nsdb/record_arrays.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

// Releases a NULL-terminated list of records, however far it was filled.
void free_location_list(nsdb_entry **list) noexcept
{
	for (nsdb_entry **slot = list; *slot != nullptr; ++slot)
		release_record(*slot);
	std::free(list);
}

using unique_location_list =
	std::unique_ptr<nsdb_entry *, c_release<free_location_list>>;

unique_location_list parse_locations(int count, char **strings)
{
	unique_location_list list(
		calloc_array<nsdb_entry *>(static_cast<std::size_t>(count) + 1));
	for (int i = 0; i < count; ++i) {
		if (strings[i] == nullptr)
			return {};
		std::string_view text(strings[i]);
		std::size_t colon = text.rfind(':');
		if (colon == std::string_view::npos)
			return {};
		nsdb_entry *entry = calloc_array<nsdb_entry>(1);
		list.get()[i] = entry;
		entry->host = dup_cstr(text.substr(0, colon));
		entry->path = dup_cstr(text.substr(colon + 1));
	}
	return list;
}

} // namespace
} // namespace fedfs::nsdb

extern "C" struct nsdb_entry **nsdb_parse(int count, char **strings)
{
	if (count < 0 || (count > 0 && strings == nullptr))
		return nullptr;
	return fedfs::at_boundary<nsdb_entry **>(nullptr, nullptr, [&] {
		return fedfs::nsdb::parse_locations(count, strings).release();
	});
}
