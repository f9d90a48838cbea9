// SPDX-License-Identifier: MIT
#include "junction_resolve.h"

#include "args.h"
#include "fsn_resolution.h"

namespace fedfs::tool {
namespace {

std::string joined(const std::vector<std::string> &reasons)
{
	std::string text;
	for (const auto &r : reasons)
		text += "; " + r;
	return text;
}

} // namespace

wanted_junction resolve_junction(const kept_session &session, const nsdb_target &nsdb,
				 const std::string &fsn, const std::string &fs_root,
				 bool for_ganesha)
{
	nsdb_lookup_flush(nsdb.host.c_str(), nsdb.port, fsn.c_str());
	fsl_records records;
	look_up_fsn(session, nsdb, fsn, FEDFS_LOCATION_NFS, records);
	if (records.count() == 0)
		fail_without_locations(session, fsn, FEDFS_LOCATION_NFS, "NFS");
	wanted_junction wanted;
	wanted.nfs = nfs_locations_of(records);
	if (wanted.nfs.locations.empty())
		throw operation_failed("the FSN " + fsn + " on " + session.where() +
				       " has no NFS location an NFSv4 referral can name" +
				       joined(wanted.nfs.left_out));
	wanted.data = encode_locations(fs_root, wanted.nfs.locations);
	if (wanted.data.empty())
		throw operation_failed("encoding the locations of the FSN " + fsn + " failed");
	if (for_ganesha) {
		wanted.ganesha = ganesha_location(wanted.nfs.locations);
		if (!wanted.ganesha)
			throw operation_failed("no location of the FSN " + fsn +
					       " can be named in NFS-Ganesha's attribute (one server "
					       "name without a colon: no IPv6 address, no port)");
	}
	return wanted;
}

nsdb_target recorded_nsdb(const std::string &text)
{
	nsdb_address address = parse_nsdb_address(text, "the recorded NSDB");
	return {address.host, address.port == 0 ? ldap_default_port : address.port};
}

} // namespace fedfs::tool
