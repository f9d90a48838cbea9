// SPDX-License-Identifier: MIT
// The refresh of junctions, added to the junction subcommands.
#pragma once

#include <CLI/CLI.hpp>

#include "tool.h"

namespace fedfs::tool {

void add_junction_refresh_command(CLI::App &junction, const global_options &options,
				  action &chosen);

} // namespace fedfs::tool
