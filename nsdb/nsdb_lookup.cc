// SPDX-License-Identifier: MIT
// FSN resolution and the lookup cache.
#include "nsdb/lookup_cache.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lber.h>
#include <ldap.h>
#include <sys/time.h>
#include <syslog.h>

#include "fedfs.h"
#include "nsdb/kept_sessions.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/ldap_walk.h"
#include "nsdb/miss_coalescing.h"
#include "nsdb/nce_cache.h"
#include "nsdb/referrals.h"
#include "nsdb/record_arrays.h"
#include "nsdb/result_cache.h"
#include "nsdb/result_codes.h"
#include "nsdb/session_limits.h"
#include "nsdb/session_nsdb.h"
#include "nsdb/uri_decode.h"
#include "nfs4/pathname.h"
#include "platform/boundary.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

using lookup_cache_type = result_cache<nsdb_entry, lookup_cache_lifetime>;

constinit lookup_cache_type nsdb_cache;
constinit miss_coalescer lookup_misses;

} // namespace

void cache_nsdb(const char *host, int port, const char *fsnuuid, int count,
		struct nsdb_entry *const *locations) noexcept
{
	if (host == nullptr || fsnuuid == nullptr || count <= 0)
		return;
	nsdb_cache.store({cache_host(host), port, fsnuuid}, count, locations);
}

int nsdb_lookup_cache(const char *host, int port, const char *fsnuuid,
		      struct nsdb_entry ***out) noexcept
{
	if (host == nullptr || fsnuuid == nullptr || out == nullptr)
		return 0;
	return nsdb_cache.find({cache_host(host), port, fsnuuid}, out);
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
		out.push_back({n.host, n.port, n.fsnuuid, n.count, n.timestamp});
	return out;
}

namespace {

// A value's text in place, cut at a NUL byte as value_text() cuts it.
std::string_view value_view(const berval *v)
{
	std::string_view bytes(v->bv_val, v->bv_len);
	return bytes.substr(0, bytes.find('\0'));
}

// Of a multi-valued attribute the first value counts, but an FSL keeps all
// its annotations: one per value, joined with "," in the server's order.
std::string joined_annotations(berval **values)
{
	std::string joined;
	for (berval **v = values; *v != nullptr; ++v) {
		if (v != values)
			joined += ',';
		joined += value_view(*v);
	}
	return joined;
}

// Why an FSL entry is not used: the attribute and what its value holds.
struct fsl_refusal {
	const char *attribute = nullptr;
	const char *reason = nullptr;
};

// Applies one attribute of an FSL entry to the record; a later attribute
// that sets the same field wins.  A location URI whose path is refused
// leaves the record as it was and says why in refusal.
void apply_fsl_attribute(nsdb_entry &fsl, std::string_view name, berval **values,
			 fsl_refusal &refusal)
{
	const berval *first = values[0];
	if (first == nullptr)
		return;
	const char *reason = nullptr;
	// The two every FSL the builders write has come first.
	if (same_attribute(name, "fedfsNfsURI")) {
		if (apply_location(fsl, value_view(first), URI_NFS, &reason) ==
		    location_read::refused)
			refusal = {"fedfsNfsURI", reason};
	} else if (same_attribute(name, "fedfsFslUuid")) {
		replace_field(fsl.fsluuid, dup_cstr(value_view(first)));
	} else if (same_attribute(name, "fedfsFslHost")) {
		replace_field(fsl.host, dup_cstr(value_view(first)));
	} else if (same_attribute(name, "fedfsSmbURI")) {
		if (apply_location(fsl, value_view(first), URI_SMB, &reason) ==
		    location_read::refused)
			refusal = {"fedfsSmbURI", reason};
	} else if (same_attribute(name, "fedfsNfsPath")) {
		// A value that is no valid XDR pathname4 leaves no path; memory
		// running out while decoding it fails the resolution.
		replace_field(fsl.path, nullptr);
		if (first->bv_len <= static_cast<ber_len_t>(INT_MAX))
			fsl.path = nfs4::xdr_to_path(first->bv_val, static_cast<int>(first->bv_len));
	} else if (same_attribute(name, "fedfsSmbShare")) {
		replace_field(fsl.share, dup_cstr(value_view(first)));
	} else if (same_attribute(name, "fedfsAnnotation")) {
		std::string more = joined_annotations(values);
		if (fsl.annotations != nullptr)
			more = std::string(fsl.annotations) + ',' + more;
		replace_field(fsl.annotations, dup_cstr(more));
	}
}

// An FSL entry whose location the resolution will not hand out names no
// other entry's: it is logged, by its DN (text the server chose, so
// anything but printable ASCII is shown as '?'), and left out.
void log_refused_fsl(std::optional<std::string_view> dn, const fsl_refusal &refusal)
{
	std::string shown = dn ? std::string(*dn) : std::string("(unreadable DN)");
	for (char &c : shown)
		if (c < 0x20 || c > 0x7e)
			c = '?';
	platform::log_message(LOG_WARNING,
			      "nsdb_lookup: FSL entry %s is not used: the path of its %s "
			      "holds %s\n",
			      shown.c_str(), refusal.attribute, refusal.reason);
}

// Location type 1 keeps NFS locations, 2 SMB locations, any other all.
bool keeps(int loctype, const nsdb_entry &fsl)
{
	switch (loctype) {
	case 1:
		return fsl.path != nullptr;
	case 2:
		return fsl.share != nullptr;
	default:
		return true;
	}
}

// The FSN entry carries the UUID too; its DN begins with fedfsFsnUuid (in
// any case).  An entry whose DN cannot be read counts as an FSL.
bool is_fsn_entry(std::optional<std::string_view> dn)
{
	return dn && same_attribute(dn->substr(0, 12), "fedfsFsnUuid");
}

// An equality match of fedfsFsnUuid against the UUID as literal text:
// characters with a meaning in filters are escaped (RFC 4515), and the
// filter has no length limit.  The filter of a UUID of ordinary length is
// written in place.
class fsn_filter {
public:
	explicit fsn_filter(const char *fsnuuid)
	{
		static constexpr std::string_view prefix = "fedfsfsnuuid=";
		const std::string_view uuid(fsnuuid);
		// The text of a UUID (letters, digits and '-') is its own escaped
		// form.
		auto plain = [](char c) {
			return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
			       (c >= 'A' && c <= 'Z') || c == '-';
		};
		if (std::all_of(uuid.begin(), uuid.end(), plain)) {
			if (prefix.size() + uuid.size() < in_place_.size()) {
				char *end = std::copy(prefix.begin(), prefix.end(), in_place_.data());
				*std::copy(uuid.begin(), uuid.end(), end) = '\0';
				return;
			}
			text_.reserve(prefix.size() + uuid.size());
			text_.append(prefix).append(uuid);
			return;
		}
		berval in{uuid.size(), const_cast<char *>(fsnuuid)};
		berval escaped{0, nullptr};
		// It answers 0 with no text when its copy of a value that needs
		// no escaping fails: a filter without its value would match
		// nothing.
		if (ldap_bv2escaped_filter_value(&in, &escaped) != 0 || escaped.bv_val == nullptr)
			throw std::bad_alloc();
		std::unique_ptr<char, c_release<ber_memfree>> owner(escaped.bv_val);
		text_.append(prefix).append(escaped.bv_val, escaped.bv_len);
	}
	fsn_filter(const fsn_filter &) = delete;
	fsn_filter &operator=(const fsn_filter &) = delete;

	const char *c_str() const noexcept
	{
		return text_.empty() ? in_place_.data() : text_.c_str();
	}

private:
	std::array<char, 64> in_place_{};
	std::string text_;
};

// The NCE stored in the NSDB's settings, for a server that publishes none.
// Returns 0, 21 when nothing is stored, or -10.
int get_zorb_nces(const char *host, int port, nce_dn_list &nce_dns)
{
	std::unique_ptr<nsdb_info_t, c_release<fedfs_zorb_lookup_free>> info(
		fedfs_zorb_lookup(host, port, 0));
	if (!info)
		return bad_arguments;
	if (info->nce == nullptr)
		return LDAP_NO_MEMORY;
	nce_dns.push_back(info->nce);
	return LDAP_SUCCESS;
}

// The DNs to search below: the NCEs the server publishes, else the stored
// one.  session is the NSDB the caller read from the session, or NULL.
// Returns 0 or the code that ends the resolution.
int nces_to_search(LDAP *ld, const session_nsdb *session, const char *host, int port,
		   nce_dn_list &nce_dns)
{
	int count = 0;
	int rc = LDAP_SUCCESS;
	if (session != nullptr) {
		rc = nce_dns_of_session(ld, *session, &count, nce_dns);
	} else {
		struct nce_entry **nces = nullptr;
		rc = list_nces_ext(ld, &count, &nces);
		owned_records<nce_entry> found(count, nces);
		for (int i = 0; rc == LDAP_SUCCESS && i < count; ++i)
			if (nces[i] != nullptr && nces[i]->dn != nullptr)
				nce_dns.push_back(nces[i]->dn);
	}
	if (rc != LDAP_SUCCESS)
		return rc;
	if (count == 0)
		return get_zorb_nces(host, port, nce_dns);
	return LDAP_SUCCESS;
}

// The resolution on an open session, without the cache.  host and port
// serve only the stored-NCE fallback; session, when not NULL, is the NSDB
// already read from the session, for the NCE cache.  The NCEs are searched in order and
// the first that yields a record of the location type ends the search; the
// records then come back with 0.  Otherwise nothing is handed out and the
// code of the last search (0 when it succeeded) is returned, or the code
// of discovery, 21 without any NCE.  Throws std::bad_alloc, having released
// everything, when memory runs out.
int nsdb_lookup_impl(LDAP *ld, const session_nsdb *session, const struct timeval *timeout,
		     const char *host, int port, const char *fsnuuid, int loctype, int *count,
		     struct nsdb_entry ***out)
{
	// Every step, NCE discovery the first, runs under the caller's limits;
	// both stay set on the session after the call.
	ldap_set_option(ld, LDAP_OPT_TIMEOUT, timeout);
	ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, timeout);

	nce_dn_list nce_dns;
	int rc = nces_to_search(ld, session, host, port, nce_dns);
	if (rc != LDAP_SUCCESS)
		return rc;

	static constexpr const char *attrs[] = {
		"fedfsFslHost", "fedfsNfsPath", "fedfsSmbShare", "fedfsFslUuid",
		"fedfsAnnotation", "fedfsNfsURI", "fedfsSmbURI", nullptr};
	const fsn_filter filter(fsnuuid);
	// An FSN has a few FSLs: room for them at once, without regrowing.
	record_array<nsdb_entry> kept(4);
	attribute_buffers buffers;
	for (std::size_t i = 0; i < nce_dns.size(); ++i) {
		unique_ldap_message res;
		rc = search_refusing_referrals("nsdb_lookup", ld, nce_dns[i], LDAP_SCOPE_SUBTREE,
						filter.c_str(), attrs, res);
		if (rc != LDAP_SUCCESS)
			continue;
		for_each_entry(ld, res.get(), [&](LDAPMessage *entry) {
			entry_reader reader(ld, entry, buffers);
			if (is_fsn_entry(reader.dn()))
				return;
			auto fsl = new_record<nsdb_entry>();
			fsl_refusal refusal;
			reader.for_each_attribute([&](std::string_view name, berval **values) {
				apply_fsl_attribute(*fsl, name, values, refusal);
			});
			if (refusal.attribute != nullptr)
				log_refused_fsl(reader.dn(), refusal);
			else if (keeps(loctype, *fsl))
				kept.push_back(std::move(fsl));
		});
		if (kept.count() > 0) {
			*count = kept.count();
			*out = kept.release();
			return rc;
		}
	}
	return rc;
}

} // namespace

} // namespace fedfs::nsdb

using namespace fedfs::nsdb;

extern "C" {

int nsdb_lookup(const char *host, int port, const char *fsnuuid, int loctype,
		struct nsdb_entry ***out)
{
	if (host == nullptr || fsnuuid == nullptr || out == nullptr)
		return -1;
	// After the session is open, any failure is reported as 0 records.
	return fedfs::at_boundary(0, 0, [&] {
		// Its own session would bind, discover the NCEs (two searches)
		// and search.
		miss_coalescer::ticket flight;
		int cached = find_or_join(
			lookup_misses, {cache_host(host), port, fsnuuid},
			[] { return plain_call_deadline(4); }, flight,
			[&] { return nsdb_lookup_cache(host, port, fsnuuid, out); });
		if (cached > 0)
			return cached;
		if (cached < 0)
			return 0; // as a query of its own that ran out of time
		int count = 0;
		struct nsdb_entry **found = nullptr;
		if (!on_plain_session(host, port, nullptr, nullptr, session_use::read, [&](LDAP *ld) {
			    // A run made again starts afresh.
			    nsdb_free(std::exchange(count, 0), std::exchange(found, nullptr));
			    const struct timeval limit = session_operation_limit(ld);
			    return nsdb_lookup_impl(ld, nullptr, &limit, host, port, fsnuuid,
						    loctype, &count, &found);
		    }))
			return -1;
		if (found == nullptr || count <= 0)
			return 0;
		cache_nsdb(host, port, fsnuuid, count, found);
		*out = found;
		return count;
	}, fedfs::positive_is_success);
}

int nsdb_lookup_ext(LDAP *ld, const struct timeval *timeout, const char *fsnuuid,
		    int loctype, int *count, struct nsdb_entry ***out)
{
	if (ld == nullptr || fsnuuid == nullptr || count == nullptr || out == nullptr)
		return bad_arguments;
	*count = 0;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER, [&] {
		session_nsdb nsdb(ld);
		miss_coalescer::ticket flight;
		if (nsdb.known()) {
			int cached = find_or_join(
				lookup_misses, {nsdb.host, nsdb.port, fsnuuid},
				[timeout] { return deadline_after(timeout); }, flight,
				[&] { return nsdb_lookup_cache(nsdb.host, nsdb.port, fsnuuid, out); });
			if (cached < 0)
				return LDAP_TIMEOUT;
			if (cached > 0) {
				*count = cached;
				return LDAP_SUCCESS;
			}
		}
		// A NULL timeout asks for no limit.  Without a known host the
		// stored-NCE fallback asks for the settings of the empty name.
		const struct timeval no_limit{-1, -1};
		int found = 0;
		int rc = nsdb_lookup_impl(ld, &nsdb, timeout != nullptr ? timeout : &no_limit,
					  nsdb.host, nsdb.port, fsnuuid, loctype, &found, out);
		*count = found;
		if (nsdb.known() && found > 0)
			cache_nsdb(nsdb.host, nsdb.port, fsnuuid, found, *out);
		return rc;
	}, fedfs::zero_is_success);
}

void nsdb_lookup_flush(const char *host, int port, const char *fsnuuid)
{
	if (host == nullptr || fsnuuid == nullptr)
		return;
	nsdb_cache.flush({cache_host(host), port, fsnuuid});
}

} // extern "C"
