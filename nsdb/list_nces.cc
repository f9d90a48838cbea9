// NCE discovery and the NCE cache.
#include "nsdb/nce_cache.h"

#include <string>

#include "fedfs.h"
#include "nsdb/record_arrays.h"
#include "nsdb/result_cache.h"
#include "platform/boundary.h"

namespace fedfs::nsdb {
namespace {

struct nce_cache_key {
	std::string host;
	int port;
	bool operator==(const nce_cache_key &) const = default;
};

using nce_cache_type = result_cache<nce_cache_key, nce_entry, nce_cache_lifetime>;

constinit nce_cache_type nce_cache;

} // namespace

void cache_nces(const char *host, int port, int count,
		struct nce_entry *const *nces) noexcept
{
	if (host == nullptr || count <= 0)
		return;
	try {
		nce_cache.store({host, port}, count, nces);
	} catch (const std::bad_alloc &) {
	}
}

int list_nces_cache(const char *host, int port, struct nce_entry ***out) noexcept
{
	if (host == nullptr || out == nullptr)
		return 0;
	try {
		return nce_cache.find({host, port}, out);
	} catch (const std::bad_alloc &) {
		return 0;
	}
}

struct nce_entry **copy_ncelist(int count, struct nce_entry *const *nces) noexcept
{
	return copy_records(count, nces);
}

std::vector<nce_cache_node_summary> nce_cache_contents()
{
	std::vector<nce_cache_node_summary> out;
	for (const auto &n : nce_cache.summary())
		out.push_back({n.key.host, n.key.port, n.count, n.timestamp});
	return out;
}

} // namespace fedfs::nsdb

extern "C" {

void nce_cache_flush(const char *host, int port)
{
	if (host == nullptr)
		return;
	fedfs::at_boundary_void([&] { fedfs::nsdb::nce_cache.flush({host, port}); });
}

} // extern "C"
