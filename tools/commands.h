// SPDX-License-Identifier: MIT
// The subcommand families.  Each adds its subcommands to the application;
// the one the command line chooses stores what it does in chosen, which
// runs once the whole line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include "tool.h"

namespace fedfs::tool {

void add_query_commands(CLI::App &app, const global_options &options, action &chosen);
void add_update_commands(CLI::App &app, const global_options &options, action &chosen);
void add_settings_commands(CLI::App &app, const global_options &options, action &chosen);
void add_nfs4_commands(CLI::App &app, const global_options &options, action &chosen);
void add_nsdb_commands(CLI::App &app, const global_options &options, action &chosen);
void add_junction_commands(CLI::App &app, const global_options &options, action &chosen);

} // namespace fedfs::tool
