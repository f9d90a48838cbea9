// SPDX-License-Identifier: MIT
// Adding an FSN with NFS FSLs below it, and deleting FSN and FSL entries.
//
// An add counts entryAlreadyExists and a delete noSuchObject as success, so
// repeating an update completes what an earlier call left unfinished;
// nothing is undone after a failure.  Every FSL added (or found there) and
// every delete flushes the FSN's lookup cache entry; creating the FSN
// flushes nothing.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fedfs.h"
#include "nsdb/entry_dn.h"
#include "nsdb/kept_sessions.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/result_codes.h"
#include "nsdb/session_limits.h"
#include "nsdb/session_nsdb.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

using unique_attrs = std::unique_ptr<LDAPMod *, c_release<nsdb_free_attrs>>;

// OpenLDAP's value for no time limit.
constexpr struct timeval no_limit{-1, -1};

// Applies to every later request on the session; the caller's session keeps
// it.  A NULL record asks for no limit, as in the other _ext functions.
void set_timeouts(LDAP *ld, const struct timeval *timeout) noexcept
{
	if (timeout == nullptr)
		timeout = &no_limit;
	ldap_set_option(ld, LDAP_OPT_TIMEOUT, timeout);
	ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, timeout);
}

// The host and port the session's lookup cache entries are flushed under:
// "localhost" when the session's URI names no host, port 0 likewise.  Read
// before any request: when memory runs out reading it, the update is not
// made at all (std::bad_alloc), rather than made and flushed under the
// wrong name, which would leave the old records answering.
struct flush_key : session_nsdb {
	explicit flush_key(LDAP *ld) : session_nsdb(ld)
	{
		if (!uri_read)
			throw std::bad_alloc();
		if (!known())
			std::strcpy(host, "localhost");
	}
};

int add_entry(LDAP *ld, const std::string &dn, LDAPMod **attrs) noexcept
{
	int rc = ldap_add_ext_s(ld, dn.c_str(), attrs, nullptr, nullptr);
	return rc == LDAP_ALREADY_EXISTS ? LDAP_SUCCESS : rc;
}

int nsdb_add_impl(LDAP *ld, const struct timeval *timeout, const char *host,
		  int port, const char *nce, int create_fsn,
		  const char *fsnuuid, const char *fsn_annotations, int count,
		  struct nsdb_entry **fsls)
{
	unique_cstr uuid(fsnuuid != nullptr ? dup_cstr(fsnuuid)
					    : nsdb_gen_uuid());
	if (uuid == nullptr)
		return LDAP_NO_MEMORY;
	std::string fsn = fsn_dn(uuid.get(), nce);
	set_timeouts(ld, timeout);

	if (create_fsn != 0) {
		unique_attrs attrs(
			nsdb_create_fsn(host, fsn_annotations, uuid.get()));
		if (attrs == nullptr)
			return LDAP_NO_MEMORY;
		if (int rc = add_entry(ld, fsn, attrs.get()); rc != LDAP_SUCCESS)
			return rc;
	}

	for (int i = 0; i < count; ++i) {
		nsdb_entry *fsl = fsls[i];
		if (fsl->path == nullptr)
			continue;
		// The generated UUID belongs to the caller's record from here
		// on, whatever happens to this record's add.
		if (fsl->fsluuid == nullptr &&
		    (fsl->fsluuid = nsdb_gen_uuid()) == nullptr)
			return LDAP_NO_MEMORY;
		unique_attrs attrs(nsdb_create_fsl(host, fsl->host, fsl->path,
						   fsl->annotations, uuid.get(),
						   fsl->fsluuid));
		if (attrs == nullptr)
			return LDAP_NO_MEMORY;
		if (int rc = add_entry(ld, fsl_dn(fsl->fsluuid, fsn), attrs.get());
		    rc != LDAP_SUCCESS)
			return rc;
		nsdb_lookup_flush(host, port, uuid.get());
	}
	return LDAP_SUCCESS;
}

int nsdb_remove_impl(LDAP *ld, const struct timeval *timeout,
		     const char *nce, int remove_fsn, const char *fsnuuid,
		     const char *fsluuid)
{
	flush_key key(ld);
	std::string dn = fsn_dn(fsnuuid, nce);
	set_timeouts(ld, timeout);
	if (remove_fsn == 0)
		dn = fsl_dn(fsluuid, dn);

	int rc = ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr);
	if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
		return rc;
	nsdb_lookup_flush(key.host, key.port, fsnuuid);
	return LDAP_SUCCESS;
}

// Every FSL record needs to be there for an add to read it.
bool records_present(int count, struct nsdb_entry **fsls) noexcept
{
	if (fsls == nullptr)
		return false;
	for (int i = 0; i < count; ++i)
		if (fsls[i] == nullptr)
			return false;
	return true;
}

// Deleting one FSL needs its UUID to name it.
bool removal_named(int remove_fsn, const char *fsnuuid, const char *fsluuid) noexcept
{
	return fsnuuid != nullptr && (remove_fsn != 0 || fsluuid != nullptr);
}

// A plain form's session: bound with the caller's credentials, under the
// time limits of the sessions the library opens, for work(ld, timeout)
// (kept afterwards, nsdb/kept_sessions.h; the update is never sent twice).
// 0 when the work returned 0, else -1.
template <class Work>
int with_own_session(const char *host, int port, const char *binddn,
		     const char *bindpw, Work &&work)
{
	int rc = LDAP_OTHER;
	if (!on_plain_session(host, port, binddn, bindpw, session_use::update, [&](LDAP *ld) {
		    const struct timeval limit = session_operation_limit(ld);
		    return rc = work(ld, &limit);
	    }))
		return -1;
	return rc == LDAP_SUCCESS ? 0 : -1;
}

// Removes the FSL of each record, then the FSN, every removal made whatever
// the others returned.  The FSN's failure wins over the last FSL failure.
// Each removal is an export with its own checks and boundary; nothing here
// allocates, so the _all forms need none of their own.
template <class Remove>
int remove_all(int count, struct nsdb_entry **fsls, Remove &&remove)
{
	int fsl_result = 0;
	for (int i = 0; i < count; ++i) {
		const char *fsluuid = fsls != nullptr && fsls[i] != nullptr
					      ? fsls[i]->fsluuid
					      : nullptr;
		if (int rc = remove(0, fsluuid); rc != 0)
			fsl_result = rc;
	}
	int fsn_result = remove(1, nullptr);
	return fsn_result != 0 ? fsn_result : fsl_result;
}

} // namespace
} // namespace fedfs::nsdb

using namespace fedfs::nsdb;

extern "C" {

int nsdb_add(const char *host, int port, const char *nce, const char *binddn,
	     const char *bindpw, int create_fsn, const char *fsnuuid,
	     const char *fsn_annotations, int count, struct nsdb_entry **fsls)
{
	if (host == nullptr || nce == nullptr || !records_present(count, fsls) ||
	    (create_fsn == 0 && fsnuuid == nullptr))
		return -1;
	return fedfs::at_boundary(-1, -1, [&] {
		return with_own_session(
			host, port, binddn, bindpw,
			[&](LDAP *ld, const struct timeval *timeout) {
				return nsdb_add_impl(ld, timeout, host, port,
						     nce, create_fsn, fsnuuid,
						     fsn_annotations, count,
						     fsls);
			});
	});
}

int nsdb_add_ext(LDAP *ld, const struct timeval *timeout, const char *nce,
		 int create_fsn, const char *fsnuuid,
		 const char *fsn_annotations, int count,
		 struct nsdb_entry **fsls)
{
	if (ld == nullptr || nce == nullptr || !records_present(count, fsls) ||
	    (create_fsn == 0 && fsnuuid == nullptr))
		return bad_arguments;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER, [&] {
		flush_key key(ld);
		return nsdb_add_impl(ld, timeout, key.host, key.port, nce,
				     create_fsn, fsnuuid, fsn_annotations,
				     count, fsls);
	}, fedfs::zero_is_success);
}

int nsdb_remove(const char *host, int port, const char *nce,
		const char *binddn, const char *bindpw, int remove_fsn,
		const char *fsnuuid, const char *fsluuid)
{
	if (host == nullptr || nce == nullptr || binddn == nullptr ||
	    bindpw == nullptr || !removal_named(remove_fsn, fsnuuid, fsluuid))
		return -1;
	return fedfs::at_boundary(-1, -1, [&] {
		return with_own_session(
			host, port, binddn, bindpw,
			[&](LDAP *ld, const struct timeval *timeout) {
				return nsdb_remove_impl(ld, timeout, nce,
							remove_fsn, fsnuuid,
							fsluuid);
			});
	});
}

int nsdb_remove_ext(LDAP *ld, const struct timeval *timeout, const char *nce,
		    int remove_fsn, const char *fsnuuid, const char *fsluuid)
{
	if (ld == nullptr || nce == nullptr ||
	    !removal_named(remove_fsn, fsnuuid, fsluuid))
		return bad_arguments;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER, [&] {
		return nsdb_remove_impl(ld, timeout, nce, remove_fsn, fsnuuid,
					fsluuid);
	}, fedfs::zero_is_success);
}

int nsdb_remove_all(const char *host, int port, const char *nce,
		    const char *binddn, const char *bindpw,
		    const char *fsnuuid, int count, struct nsdb_entry **fsls)
{
	return remove_all(count, fsls, [&](int remove_fsn, const char *fsluuid) {
		return nsdb_remove(host, port, nce, binddn, bindpw, remove_fsn,
				   fsnuuid, fsluuid);
	});
}

int nsdb_remove_all_ext(LDAP *ld, const struct timeval *timeout,
			const char *nce, const char *fsnuuid, int count,
			struct nsdb_entry **fsls)
{
	return remove_all(count, fsls, [&](int remove_fsn, const char *fsluuid) {
		return nsdb_remove_ext(ld, timeout, nce, remove_fsn, fsnuuid,
				       fsluuid);
	});
}

} // extern "C"
