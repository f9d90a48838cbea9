// SPDX-License-Identifier: MIT
#include "bench/soak/nsdb_target.h"

namespace fedfs::soak {

std::string fsn_dn(const nsdb_target &t, const std::string &fsn)
{
	return "fedfsFsnUuid=" + fsn + "," + t.nce;
}

std::string fsl_host(const std::string &fsluuid)
{
	return "fs-" + fsluuid.substr(0, 8) + ".example.net";
}

std::string fsl_path(const std::string &fsluuid) { return "/export/" + fsluuid; }

} // namespace fedfs::soak
