// SPDX-License-Identifier: MIT
// Client settings: the stored connection settings of each NSDB (stored in
// settings_store.cc, shown and listed in settings_view.cc), the default
// NSDB, the loopback flag.
#include <memory>
#include <string>

#include "commands.h"
#include "library_log.h"
#include "nsdb.h"
#include "output.h"
#include "owned.h"
#include "settings_store.h"
#include "settings_view.h"

namespace fedfs::tool {
namespace {

void delete_settings(const global_options &options)
{
	const nsdb_target nsdb = choose_nsdb(options);
	require_repository();
	bool nothing_stored = false;
	(void)stored_extension(nsdb.host, nsdb.port, nothing_stored);
	if (nothing_stored)
		throw operation_failed("no settings are stored for the NSDB " + nsdb.text() +
				       ", so there is nothing to delete (fedfs settings list shows "
				       "the NSDBs that have some)");
	if (fedfs_zorb_delete(nsdb.host.c_str(), nsdb.port) != 0)
		throw operation_failed("deleting the settings of the NSDB " + nsdb.text() +
				       " failed: " + repository_problem(library_reason()));
	if (options.json)
		print_json({{"nsdb", nsdb.text()}, {"deleted", true}});
	else
		print_line("deleted the settings of the NSDB " + nsdb.text());
}

void show_or_set_default(const global_options &options, const std::string &address_text)
{
	if (!address_text.empty()) {
		// A host alone means the LDAP port, not the port stored before.
		nsdb_address address = parse_nsdb_address(address_text, "HOST[:PORT]", false);
		const int port = address.port != 0 ? address.port : ldap_default_port;
		require_repository();
		int rc = fedfs_set_default("hostname", address.host.c_str());
		if (rc == 0)
			rc = fedfs_set_default("port", std::to_string(port).c_str());
		if (rc != 0)
			throw operation_failed("setting the default NSDB failed: " +
					       repository_problem(library_reason()));
	}
	const nsdb_target nsdb = default_nsdb();
	if (options.json)
		print_json({{"host", nsdb.host}, {"port", nsdb.port}});
	else
		print_fields({{"host", escaped(nsdb.host)}, {"port", std::to_string(nsdb.port)}});
}

void loopback(const global_options &options, const std::string &setting)
{
	if (!setting.empty() && fedfs_set_loopback(setting == "on" ? B_TRUE : B_FALSE) != 0)
		throw operation_failed("setting the loopback flag failed: " +
				       repository_problem(library_reason()));
	int flag = fedfs_use_loopback();
	if (flag < 0)
		throw operation_failed("the loopback flag cannot be read: " +
				       repository_problem(library_reason()));
	if (options.json)
		print_json({{"loopback", flag == 1}});
	else
		print_fields({{"loopback", flag == 1 ? "on" : "off"}});
}

} // namespace

void add_settings_commands(CLI::App &app, const global_options &options, action &chosen)
{
	CLI::App *settings = app.add_subcommand(
		"settings", "Stored NSDB connection settings, the default NSDB, the loopback flag");
	settings->require_subcommand(1);

	auto store = std::make_shared<store_request>();
	CLI::App *store_cmd = settings->add_subcommand(
		"store", "Store the connection settings of the NSDB (-D, -W or -y, --nce, ...)");
	add_store_options(*store_cmd, *store);
	store_cmd->callback([&, store] { chosen = [&, store] { store_settings(options, *store); }; });

	settings->add_subcommand("show", "Show the stored settings of the NSDB (not the password)")
		->callback([&] { chosen = [&] { show_settings(options, choose_nsdb(options)); }; });
	settings->add_subcommand("list", "List the NSDBs that have stored settings")
		->callback([&] { chosen = [&] { list_settings(options); }; });
	settings->add_subcommand("delete", "Delete the stored settings of the NSDB")
		->callback([&] { chosen = [&] { delete_settings(options); }; });

	auto address = std::make_shared<std::string>();
	CLI::App *def = settings->add_subcommand(
		"default", "Show the default NSDB, or set it to HOST[:PORT]");
	def->add_option("HOST[:PORT]", *address, "New default NSDB");
	def->callback([&, address] { chosen = [&, address] { show_or_set_default(options, *address); }; });

	auto flag = std::make_shared<std::string>();
	CLI::App *lb = settings->add_subcommand(
		"loopback", "Show the loopback flag (every connection to localhost), or set it");
	lb->add_option("on|off", *flag, "New setting")->check(CLI::IsMember({"on", "off"}));
	lb->callback([&, flag] { chosen = [&, flag] { loopback(options, *flag); }; });
}

} // namespace fedfs::tool
