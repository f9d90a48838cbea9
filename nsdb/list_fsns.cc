// SPDX-License-Identifier: MIT
// FSN listing: the FSN UUIDs below a DN.
#include "nsdb/list_fsns.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fedfs.h"
#include "nsdb/kept_sessions.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/ldap_walk.h"
#include "nsdb/paged_search.h"
#include "nsdb/uuid_key.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

// The UUIDs of a listing in the order first met, each once (in either
// letter case: nsdb/uuid_key.h), whatever the order the server gives: an
// FSN may sit below more than one entry of the subtree.  Linear in the
// entries.
class fsn_uuids {
public:
	void add(std::string uuid)
	{
		if (seen_.insert(uuid).second)
			in_order_.push_back(std::move(uuid));
	}
	const std::vector<std::string> &in_order() const noexcept { return in_order_; }

private:
	struct uuid_hasher {
		std::size_t operator()(const std::string &u) const noexcept
		{
			return uuid_hash(u);
		}
	};
	struct uuid_equal {
		bool operator()(const std::string &a, const std::string &b) const noexcept
		{
			return same_uuid(a, b);
		}
	};
	std::vector<std::string> in_order_;
	std::unordered_set<std::string, uuid_hasher, uuid_equal> seen_;
};

// Adds the UUIDs of a page's FSN entries, each entry's first value.
void read_fsn_uuids(LDAP *ld, LDAPMessage *res, fsn_uuids &uuids)
{
	for_each_entry(ld, res, [&](LDAPMessage *entry) {
		for_each_attribute(ld, entry, [&](std::string_view name, berval **values) {
			if (same_attribute(name, "fedfsFsnUuid") && values[0] != nullptr)
				uuids.add(value_text(values[0]));
		});
	});
}

// The malloc'ed NULL-terminated list handed out.
char **to_fsn_list(const std::vector<std::string> &uuids)
{
	struct partial_list {
		char **list;
		int filled = 0;
		~partial_list() { free_fsns(filled, list); }
	} made{calloc_array<char *>(uuids.size() + 1)};
	for (const auto &uuid : uuids)
		made.list[made.filled++] = dup_cstr(uuid);
	return std::exchange(made.list, nullptr);
}

// A server's size limit (4) or administrative limit (11, 389 Directory
// Server's look-through limit) ends a listing with the UUIDs that came.
bool stopped_by_a_limit(int rc)
{
	return rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED;
}

} // namespace

int list_fsns_impl(LDAP *ld, const char *base, int *count, char ***out)
{
	static constexpr const char *attrs[] = {"fedfsFsnUuid", nullptr};
	// The FSN entries alone: their FSL entries carry the UUID too, and
	// would triple what the server sends.
	fsn_uuids uuids;
	int rc = search_in_pages("list_fsns", ld, base, LDAP_SCOPE_SUBTREE,
				 "(objectClass=fedfsFsn)", attrs,
				 [&](LDAPMessage *page) { read_fsn_uuids(ld, page, uuids); });
	if (!stopped_by_a_limit(rc) && rc != LDAP_SUCCESS)
		return rc;
	*out = to_fsn_list(uuids.in_order());
	*count = static_cast<int>(uuids.in_order().size());
	return rc;
}

} // namespace fedfs::nsdb

using namespace fedfs::nsdb;

extern "C" {

int list_fsns(const char *host, int port, const char *base, char ***out)
{
	if (host == nullptr || base == nullptr || out == nullptr)
		return -1;
	return fedfs::at_boundary(-1, -1, [&] {
		int count = 0;
		char **list = nullptr;
		int rc = LDAP_SUCCESS;
		if (!on_plain_session(host, port, nullptr, nullptr, session_use::read, [&](LDAP *ld) {
			    // Once the session is open, every failure leaves *out NULL.
			    *out = nullptr;
			    free_fsns(std::exchange(count, 0), std::exchange(list, nullptr));
			    return rc = list_fsns_impl(ld, base, &count, &list);
		    }))
			return -1;
		if (rc == LDAP_SUCCESS) {
			*out = list;
			return count;
		}
		// A partial list (a limit stopped the search) is not handed out either.
		free_fsns(count, list);
		return -1;
	});
}

int list_fsns_ext(LDAP *ld, const char *base, int *count, char ***out)
{
	if (ld == nullptr || base == nullptr || count == nullptr || out == nullptr)
		return -1;
	*count = 0;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER,
				  [&] { return list_fsns_impl(ld, base, count, out); },
				  fedfs::zero_is_success);
}

// A count of 0 still releases the list: the one-slot list of an empty
// listing must not leak.
void free_fsns(int count, char **list)
{
	fedfs::free_strings(count, list);
}

} // extern "C"
