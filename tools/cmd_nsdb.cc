// SPDX-License-Identifier: MIT
// The NSDB itself: prepare publishes an NCE on it, check tells whether it
// serves FedFS clients and what to do where it does not.
#include <memory>

#include "commands.h"
#include "nsdb_check.h"
#include "nsdb_prepare.h"

namespace fedfs::tool {

void add_nsdb_commands(CLI::App &app, const global_options &options, action &chosen)
{
	CLI::App *nsdb = app.add_subcommand("nsdb", "Prepare an NSDB for FedFS, or check one");
	nsdb->require_subcommand(1);

	auto request = std::make_shared<prepare_request>();
	CLI::App *prepare = nsdb->add_subcommand(
		"prepare", "Make the NCE entry and publish it on its naming context's entry");
	prepare->add_option("NCE-DN", request->nce, "DN of the NCE, e.g. ou=fedfs,o=example")
		->required();
	prepare->add_flag("--undo", request->undo,
			  "Unpublish the NCE, and delete its entry when prepare made it and it "
			  "holds nothing");
	prepare->add_flag("-f,--force", request->force,
			  "With --undo: unpublish an NCE that holds FSNs (its entries are kept)");
	prepare->callback([&, request] { chosen = [&, request] { prepare_nce(options, *request); }; });

	auto check = std::make_shared<check_request>();
	CLI::App *check_cmd = nsdb->add_subcommand(
		"check", "Check step by step that the NSDB serves FedFS clients");
	check_cmd->add_flag("--write", check->write,
			    "Also add and delete a trial FSN and FSL below the first NCE");
	check_cmd->callback([&, check] { chosen = [&, check] { check_nsdb(options, *check); }; });
}

} // namespace fedfs::tool
