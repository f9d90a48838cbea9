// SPDX-License-Identifier: MIT
// fedfs nsdb prepare: makes an NSDB container entry (NCE) and publishes it
// on its naming context's entry (fedfsNsdbContainerInfo with fedfsNceDN),
// or with --undo takes back what prepare made.
#pragma once

#include <string>

#include "tool.h"

namespace fedfs::tool {

struct prepare_request {
	std::string nce;
	bool undo = false;
	bool force = false; // --undo: unpublish an NCE that still holds FSNs
};

void prepare_nce(const global_options &options, const prepare_request &request);

} // namespace fedfs::tool
