// SPDX-License-Identifier: MIT
#include "fsn_resolution.h"

#include "library_log.h"
#include "server_limits.h"

namespace fedfs::tool {

void look_up_fsn(const kept_session &session, const nsdb_target &nsdb, const std::string &fsn,
		 int type, fsl_records &records)
{
	nsdb_entry **out = nullptr;
	int count = 0;
	int rc = nsdb_lookup_ext(session.get(), session.timeout(), fsn.c_str(), type, &count, &out);
	// A referral the resolution refused is told by the library.
	const std::string refused = library_reason();
	records.reset(out, count);
	if (stopped_by_a_limit(rc))
		throw operation_failed(limit_message(nsdb, "the resolution of the FSN " + fsn, rc));
	if (rc != 0)
		session.fail("resolving the FSN " + fsn, rc, refused.empty() ? "" : ": " + refused);
}

void fail_without_locations(const kept_session &session, const std::string &fsn, int type,
			    const std::string &type_name)
{
	if (!fsn_exists(session, fsn))
		throw operation_failed("no FSN " + fsn + " on " + session.where());
	throw operation_failed("the FSN " + fsn + " has no " +
			       (type == FEDFS_LOCATION_ALL ? std::string() : type_name + " ") +
			       "locations on " + session.where());
}

} // namespace fedfs::tool
