// SPDX-License-Identifier: MIT
#include "bench/soak/nsdb_settings.h"

#include <stdexcept>

#include "fedfs.h"

namespace fedfs::soak {

int store_settings(const stored_nsdb &nsdb, std::size_t variant)
{
	std::string nce = nsdb.nce;
	char empty[] = "";
	char sectype[] = "FEDFS_SEC_NONE";
	nsdb_info_t info{};
	info.binddn = empty;
	info.nce = nce.data();
	info.sectype = sectype;
	info.certpath = empty;
	if (int rc = fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, &info); rc != 0)
		return rc;
	std::vector<char *> replicas;
	if (!nsdb.replica_lists.empty())
		for (const std::string &r : nsdb.replica_lists[variant % nsdb.replica_lists.size()])
			replicas.push_back(const_cast<char *>(r.c_str()));
	replicas.push_back(nullptr);
	char gssapi[] = "GSSAPI";
	nsdb_ext_info_t ext{};
	ext.replicas = replicas.data();
	if (!nsdb.keytab.empty()) {
		ext.sasl_mech = gssapi;
		ext.keytab = const_cast<char *>(nsdb.keytab.c_str());
		ext.principal = nsdb.principal.empty() ? nullptr
						       : const_cast<char *>(nsdb.principal.c_str());
	}
	return fedfs_zorb_ext_update(nsdb.host.c_str(), nsdb.port, &ext);
}

std::vector<std::string> settings_arguments(const stored_nsdb &nsdb)
{
	std::vector<std::string> args{nsdb.host, std::to_string(nsdb.port), nsdb.nce, nsdb.keytab,
				      nsdb.principal, std::to_string(nsdb.replica_lists.size())};
	for (const auto &list : nsdb.replica_lists) {
		args.push_back(std::to_string(list.size()));
		args.insert(args.end(), list.begin(), list.end());
	}
	return args;
}

stored_nsdb settings_from_arguments(const std::vector<std::string> &args, std::size_t &at)
{
	auto next = [&]() -> const std::string & {
		if (at >= args.size())
			throw std::invalid_argument("too few settings arguments");
		return args[at++];
	};
	stored_nsdb nsdb;
	nsdb.host = next();
	nsdb.port = std::stoi(next());
	nsdb.nce = next();
	nsdb.keytab = next();
	nsdb.principal = next();
	const int lists = std::stoi(next());
	for (int l = 0; l < lists; ++l) {
		std::vector<std::string> list(std::size_t(std::stoi(next())));
		for (std::string &r : list)
			r = next();
		nsdb.replica_lists.push_back(std::move(list));
	}
	return nsdb;
}

} // namespace fedfs::soak
