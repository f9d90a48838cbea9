// FSN resolution and the lookup cache.
#include "nsdb/lookup_cache.h"

#include <string>

#include "fedfs.h"
#include "nsdb/record_arrays.h"
#include "nsdb/result_cache.h"
#include "platform/boundary.h"

namespace fedfs::nsdb {
namespace {

struct lookup_cache_key {
	std::string host;
	int port;
	std::string fsnuuid;
	bool operator==(const lookup_cache_key &) const = default;
};

using lookup_cache_type =
	result_cache<lookup_cache_key, nsdb_entry, lookup_cache_lifetime>;

constinit lookup_cache_type nsdb_cache;

} // namespace

void cache_nsdb(const char *host, int port, const char *fsnuuid, int count,
		struct nsdb_entry *const *locations) noexcept
{
	if (host == nullptr || fsnuuid == nullptr || count <= 0)
		return;
	try {
		nsdb_cache.store({host, port, fsnuuid}, count, locations);
	} catch (const std::bad_alloc &) {
	}
}

int nsdb_lookup_cache(const char *host, int port, const char *fsnuuid,
		      struct nsdb_entry ***out) noexcept
{
	if (host == nullptr || fsnuuid == nullptr || out == nullptr)
		return 0;
	try {
		return nsdb_cache.find({host, port, fsnuuid}, out);
	} catch (const std::bad_alloc &) {
		return 0;
	}
}

struct nsdb_entry **copy_nsdblist(int count,
				  struct nsdb_entry *const *locations) noexcept
{
	return copy_records(count, locations);
}

std::vector<lookup_cache_node_summary> lookup_cache_contents()
{
	std::vector<lookup_cache_node_summary> out;
	for (const auto &n : nsdb_cache.summary())
		out.push_back({n.key.host, n.key.port, n.key.fsnuuid, n.count,
			       n.timestamp});
	return out;
}

} // namespace fedfs::nsdb

extern "C" {

void nsdb_lookup_flush(const char *host, int port, const char *fsnuuid)
{
	if (host == nullptr || fsnuuid == nullptr)
		return;
	fedfs::at_boundary_void(
		[&] { fedfs::nsdb::nsdb_cache.flush({host, port, fsnuuid}); });
}

} // extern "C"
