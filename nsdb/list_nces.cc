// SPDX-License-Identifier: MIT
// NCE discovery and the NCE cache.
#include "nsdb/nce_cache.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ldap.h>
#include <syslog.h>

#include "fedfs.h"
#include "nsdb/dn_match.h"
#include "nsdb/kept_sessions.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/ldap_walk.h"
#include "nsdb/miss_coalescing.h"
#include "nsdb/referrals.h"
#include "nsdb/record_arrays.h"
#include "nsdb/result_cache.h"
#include "nsdb/result_codes.h"
#include "nsdb/session_nsdb.h"
#include "platform/boundary.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

using nce_cache_type = result_cache<nce_entry, nce_cache_lifetime>;

constinit nce_cache_type nce_cache;
constinit miss_coalescer nce_misses;

// A caller's session bounds its wait for another caller's discovery by its
// own API timeout.
wait_deadline session_deadline(LDAP *ld)
{
	struct timeval *limit = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS || limit == nullptr)
		return std::nullopt;
	wait_deadline deadline = deadline_after(limit);
	ldap_memfree(limit);
	return deadline;
}

} // namespace

void cache_nces(const char *host, int port, int count,
		struct nce_entry *const *nces) noexcept
{
	if (host == nullptr || count <= 0)
		return;
	nce_cache.store({cache_host(host), port, {}}, count, nces);
}

int list_nces_cache(const char *host, int port, struct nce_entry ***out) noexcept
{
	if (host == nullptr || out == nullptr)
		return 0;
	return nce_cache.find({cache_host(host), port, {}}, out);
}

struct nce_entry **copy_ncelist(int count, struct nce_entry *const *nces) noexcept
{
	return copy_records(count, nces);
}

std::vector<nce_cache_node_summary> nce_cache_contents()
{
	std::vector<nce_cache_node_summary> out;
	for (const auto &n : nce_cache.summary())
		out.push_back({n.host, n.port, n.count, n.timestamp});
	return out;
}

namespace {

// One NCE as discovery finds it.
struct nce_found {
	std::string context;
	std::string prefix;
	std::string dn;
};

// The DN of an NCE given by its prefix below a naming context; an empty
// prefix names the naming context itself.
std::string nce_to_dn(std::string_view prefix, std::string_view context)
{
	std::string dn(prefix);
	if (!dn.empty())
		dn += ',';
	dn += context;
	return dn;
}

// The naming contexts the root entry publishes, in the server's order.
int read_naming_contexts(LDAP *ld, std::vector<std::string> &contexts)
{
	static constexpr const char *attrs[] = {"namingContexts", nullptr};
	unique_ldap_message res;
	int rc = search_refusing_referrals("list_nces", ld, "", LDAP_SCOPE_BASE, "objectClass=*",
					   attrs, res);
	if (rc != LDAP_SUCCESS)
		return rc;
	for_each_entry(ld, res.get(), [&](LDAPMessage *entry) {
		for_each_attribute(ld, entry, [&](std::string_view, berval **values) {
			for (berval **v = values; *v != nullptr; ++v)
				contexts.push_back(value_text(*v));
		});
	});
	return LDAP_SUCCESS;
}

// Appends one NCE for each value of fedfsNceDN and fedfsNcePrefix on the
// naming-context entry.  False when a fedfsNceDN value does not hold its
// naming context (compared as DNs: nsdb/dn_match.h), which fails the whole
// discovery; the value is logged.
bool read_nce_values(LDAP *ld, LDAPMessage *res, const std::string &context,
		     std::vector<nce_found> &nces)
{
	bool consistent = true;
	for_each_entry(ld, res, [&](LDAPMessage *entry) {
		for_each_attribute(ld, entry, [&](std::string_view name, berval **values) {
			for (berval **v = values; consistent && *v != nullptr; ++v) {
				nce_found nce{context, {}, {}};
				if (same_attribute(name, "fedfsNceDN")) {
					nce.dn = value_text(*v);
					std::optional<std::string> prefix =
						prefix_before_context(nce.dn, context);
					if (!prefix) {
						platform::log_message(
							LOG_WARNING,
							"list_nces: the fedfsNceDN value %s of the "
							"naming context %s does not lie below it",
							nce.dn.c_str(), context.c_str());
						consistent = false;
						return;
					}
					nce.prefix = std::move(*prefix);
				} else {
					nce.prefix = value_text(*v);
					nce.dn = nce_to_dn(nce.prefix, context);
				}
				nces.push_back(std::move(nce));
			}
		});
	});
	return consistent;
}

// The malloc'ed array handed out, released with free_nces().
struct nce_entry **to_nce_array(const std::vector<nce_found> &nces)
{
	record_array<nce_entry> array(nces.size());
	for (const auto &nce : nces) {
		auto record = new_record<nce_entry>();
		record->context = dup_cstr(nce.context);
		record->prefix = dup_cstr(nce.prefix);
		record->dn = dup_cstr(nce.dn);
		array.push_back(std::move(record));
	}
	return array.release();
}

// Discovery on an open session, without the cache.  Hands out a new array
// (valid also with a count of 0) and returns the code of the search under
// the last naming context (0 with none).  A failed root search, or
// LDAP_NAMING_VIOLATION for a fedfsNceDN that does not hold its naming
// context, hands out nothing.
// Throws std::bad_alloc, having released everything, when memory runs out.
int list_nces_impl(LDAP *ld, int *count, struct nce_entry ***out)
{
	std::vector<std::string> contexts;
	int rc = read_naming_contexts(ld, contexts);
	if (rc != LDAP_SUCCESS)
		return rc;

	static constexpr const char *attrs[] = {"fedfsNcePrefix", "fedfsNceDN", nullptr};
	std::vector<nce_found> nces;
	for (const auto &context : contexts) {
		unique_ldap_message res;
		rc = search_refusing_referrals("list_nces", ld, context.c_str(), LDAP_SCOPE_BASE,
					       "objectClass=fedfsNsdbContainerInfo", attrs, res);
		if (rc != LDAP_SUCCESS)
			continue;
		if (!read_nce_values(ld, res.get(), context, nces))
			return LDAP_NAMING_VIOLATION;
	}

	*out = to_nce_array(nces);
	*count = static_cast<int>(nces.size());
	return rc;
}

} // namespace

namespace {

// Discovery on the caller's session through the NCE cache and the flights
// of its misses: on a hit, hit() has taken what it needs from the cache
// and the count comes back; otherwise the count of a discovery, whose
// records come through out (an LDAP result code, or LDAP_TIMEOUT when the
// wait for another caller's discovery ran out).
template <class Hit>
int discover_on_session(LDAP *ld, const session_nsdb &nsdb, Hit &&hit, int *count,
			struct nce_entry ***out)
{
	miss_coalescer::ticket flight;
	if (nsdb.known()) {
		int cached = find_or_join(nce_misses, {nsdb.host, nsdb.port, {}},
					  [ld] { return session_deadline(ld); }, flight, hit);
		if (cached < 0)
			return LDAP_TIMEOUT;
		if (cached > 0) {
			*count = cached;
			return LDAP_SUCCESS;
		}
	}
	int rc = list_nces_impl(ld, count, out);
	if (rc == LDAP_SUCCESS && nsdb.known())
		cache_nces(nsdb.host, nsdb.port, *count, *out);
	return rc;
}

} // namespace

int list_nces_of_session(LDAP *ld, const session_nsdb &nsdb, int *count,
			 struct nce_entry ***out)
{
	return discover_on_session(
		ld, nsdb, [&] { return list_nces_cache(nsdb.host, nsdb.port, out); }, count, out);
}

int nce_dns_of_session(LDAP *ld, const session_nsdb &nsdb, int *count, nce_dn_list &dns)
{
	const cache_key key{cache_host(nsdb.host), nsdb.port, {}};
	struct nce_entry **nces = nullptr;
	int rc = discover_on_session(
		ld, nsdb,
		[&] {
			return nce_cache.read(key, [&](char *nce_entry::*member, std::string_view text) {
				if (member == &nce_entry::dn)
					dns.push_back(text);
			});
		},
		count, &nces);
	owned_records<nce_entry> found(nces != nullptr ? *count : 0, nces);
	for (int i = 0; rc == LDAP_SUCCESS && nces != nullptr && i < *count; ++i)
		if (nces[i] != nullptr && nces[i]->dn != nullptr)
			dns.push_back(nces[i]->dn);
	return rc;
}

} // namespace fedfs::nsdb

using namespace fedfs::nsdb;

extern "C" {

int list_nces(const char *host, int port, struct nce_entry ***out)
{
	if (host == nullptr || out == nullptr)
		return -1;
	// After the session is open, any failure is reported as 0 records.
	return fedfs::at_boundary(0, 0, [&] {
		// Its own session would bind and make two searches.
		miss_coalescer::ticket flight;
		int cached = find_or_join(
			nce_misses, {cache_host(host), port, {}},
			[] { return plain_call_deadline(3); }, flight,
			[&] { return list_nces_cache(host, port, out); });
		if (cached > 0)
			return cached;
		if (cached < 0)
			return 0; // as a query of its own that ran out of time
		int count = 0;
		struct nce_entry **nces = nullptr;
		if (!on_plain_session(host, port, nullptr, nullptr, session_use::read,
				      [&](LDAP *ld) {
					      // A run made again starts afresh.
					      free_nces(std::exchange(count, 0),
							std::exchange(nces, nullptr));
					      return list_nces_impl(ld, &count, &nces);
				      }))
			return -1;
		if (nces == nullptr)
			return 0;
		cache_nces(host, port, count, nces);
		*out = nces;
		return count;
	}, fedfs::positive_is_success);
}

int list_nces_ext(LDAP *ld, int *count, struct nce_entry ***out)
{
	if (ld == nullptr || count == nullptr || out == nullptr)
		return bad_arguments;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER, [&] {
		return list_nces_of_session(ld, session_nsdb(ld), count, out);
	}, fedfs::zero_is_success);
}

void nce_cache_flush(const char *host, int port)
{
	if (host == nullptr)
		return;
	nce_cache.flush({cache_host(host), port, {}});
}

} // extern "C"
