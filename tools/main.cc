// SPDX-License-Identifier: MIT
// fedfs: the command-line face of libfedfs.  It calls nothing but the
// functions of the public header.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <CLI/CLI.hpp>
#include <fedfs.h>

#include "command_line.h"
#include "commands.h"
#include "library_log.h"
#include "output.h"
#include "tool.h"

namespace {

using namespace fedfs::tool;

// An error is one line on standard error: control characters and what is
// not UTF-8 (a newline in a path, an escape sequence from the NSDB) are
// shown escaped.  Under --json the line is a JSON object:
// {"error": {"message": ..., "status": N[, "ldap_result": N,
// "ldap_error": ..., "diagnostic": ...]}}.
void print_error(const char *message, bool as_json, int status,
		 const ldap_failure *ldap = nullptr)
{
	if (as_json) {
		json error{{"message", message}, {"status", status}};
		if (ldap != nullptr) {
			error["ldap_result"] = ldap->code;
			error["ldap_error"] = ldap_err2string(ldap->code);
			error["diagnostic"] = ldap->diagnostic.empty() ? json(nullptr)
								       : json(ldap->diagnostic);
		}
		std::fprintf(stderr, "%s\n", json_text(json{{"error", error}}, -1).c_str());
		return;
	}
	std::fprintf(stderr, "fedfs: %s\n", escaped(message).c_str());
}

bool json_asked(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i)
		if (std::strcmp(argv[i], "--json") == 0)
			return true;
	return false;
}

// The message follows the option's name, which the parser puts first.
std::string check_seconds(const std::string &text)
{
	char *end = nullptr;
	double value = std::strtod(text.c_str(), &end);
	if (end == text.c_str() || *end != '\0' || !std::isfinite(value))
		return "\"" + escaped(text) + "\" is not a number of seconds";
	if (value <= 0 || value > 1e9)
		return "the time limit is a number of seconds above 0 (and up to 1e9), not " +
		       escaped(text);
	return {};
}

// --nsdb and -H, kept apart to name the one given.
struct nsdb_options {
	std::string long_form, short_form;
};

void add_global_options(CLI::App &app, global_options &options, nsdb_options &nsdb)
{
	app.add_option("--nsdb", nsdb.long_form,
		       "NSDB as HOST[:PORT] or an LDAP URI, ldap://HOST[:PORT] or "
		       "ldaps://HOST[:PORT] (default: the stored default NSDB)")
		->type_name("HOST[:PORT]|URI");
	app.add_option("-H", nsdb.short_form, "The same, as ldapsearch -H takes it")
		->type_name("URI");
	app.add_option("-D", options.binddn, "Bind DN");
	app.add_flag("-W", options.prompt_password, "Type the bind password on the terminal");
	app.add_option("-y", options.password_file,
		       "Read the bind password from FILE (all of it, as ldapsearch -y does)")
		->type_name("FILE");
	app.add_option("-Y", options.sasl_mech,
		       "Bind with SASL MECH: GSSAPI (Kerberos: the NSDB's stored keytab, else "
		       "your ticket cache)")
		->type_name("MECH:{GSSAPI}");
	app.add_flag("-x", options.simple_bind,
		     "Simple bind (what -D binds with; as for ldapsearch, it may be given)");
	app.add_flag("-Z", options.start_tls,
		     "TLS (StartTLS) as the NSDB's stored settings give it; -ZZ: refuse to go on "
		     "without");
	app.add_option("--timeout", options.timeout,
		       "Time limit of each LDAP operation, on a session kept for the command")
		->type_name("SECONDS")
		->check(check_seconds);
	app.add_flag("--json", options.json, "Output JSON");
	app.add_flag("-v,--verbose", options.verbose,
		     "Show the library's log lines, and what the command did, on stderr");
}

// The help of a subcommand lists its own options; it names the global ones.
void name_global_options(CLI::App &app)
{
	for (CLI::App *sub : app.get_subcommands({})) {
		sub->footer("Also: --nsdb HOST[:PORT] (or -H URI), -D BINDDN, -W, -y FILE, -Y GSSAPI, -x, "
			    "-Z, --timeout SECONDS, --json, -v (see fedfs --help)");
		name_global_options(*sub);
	}
}

// The deepest subcommand given, or the command.
CLI::App *deepest_given(CLI::App &app)
{
	CLI::App *deepest = &app;
	for (std::vector<CLI::App *> given; !(given = deepest->get_subcommands()).empty();)
		deepest = given.front();
	return deepest;
}

// Its subcommands.
std::vector<std::string> subcommand_names(CLI::App &app)
{
	std::vector<std::string> names;
	for (CLI::App *sub : deepest_given(app)->get_subcommands({}))
		names.push_back(sub->get_name());
	return names;
}

// "fedfs fsn", the words of the deepest subcommand given.
std::string command_words(CLI::App &app)
{
	std::string words;
	for (CLI::App *a = deepest_given(app); a != nullptr; a = a->get_parent())
		words = a->get_name() + (words.empty() ? "" : " " + words);
	return words;
}

// The option names the parser knows where it stopped: the deepest
// subcommand's and the command's own.
std::vector<std::string> known_options(CLI::App &app)
{
	std::vector<std::string> names;
	for (CLI::App *a = deepest_given(app); a != nullptr; a = a->get_parent())
		for (const CLI::Option *o : a->get_options()) {
			for (const std::string &n : o->get_lnames())
				names.push_back("--" + n);
			for (const std::string &n : o->get_snames())
				names.push_back("-" + n);
		}
	return names;
}

// "create or delete".
std::string choice_of(const std::vector<std::string> &names)
{
	std::string text;
	for (size_t i = 0; i < names.size(); ++i)
		text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	return text;
}

int run(int argc, char **argv)
{
	if (refuse_password_argument(argc, argv))
		return exit_usage;

	global_options options;
	nsdb_options nsdb;
	action chosen;
	CLI::App app{"fedfs: FedFS namespace administration over the libfedfs API", "fedfs"};
	app.fallthrough();
	app.require_subcommand(1);
	app.set_version_flag("--version", "fedfs " FEDFS_TOOL_VERSION);
	add_global_options(app, options, nsdb);
	add_query_commands(app, options, chosen);
	add_update_commands(app, options, chosen);
	add_settings_commands(app, options, chosen);
	add_nfs4_commands(app, options, chosen);
	add_nsdb_commands(app, options, chosen);
	add_junction_commands(app, options, chosen);
	name_global_options(app);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
			return app.exit(e);
		// Words the parser could not place are named by their place only.
		std::vector<std::string> left = app.remaining(true);
		std::string message = e.what();
		const bool no_subcommand = dynamic_cast<const CLI::RequiredError *>(&e) != nullptr &&
					   !subcommand_names(app).empty();
		if (!left.empty())
			message = unexpected_arguments(argc, argv, left,
						       no_subcommand ? subcommand_names(app)
								     : std::vector<std::string>{},
						       known_options(app));
		else if (no_subcommand)
			message = command_words(app) + ": a subcommand is required: " +
				  choice_of(subcommand_names(app));
		print_error((message + " (see " + command_words(app) + " --help)").c_str(),
			    json_asked(argc, argv), exit_usage);
		return exit_usage;
	}
	if (!chosen)
		return exit_usage;
	if (!nsdb.long_form.empty() && !nsdb.short_form.empty()) {
		print_error("--nsdb and -H both name the NSDB: choose one", options.json, exit_usage);
		return exit_usage;
	}
	options.nsdb = nsdb.short_form.empty() ? nsdb.long_form : nsdb.short_form;
	options.nsdb_option = nsdb.short_form.empty() ? "--nsdb" : "-H";

	open_library_log(options.verbose);
	try {
		chosen();
	} catch (const usage_error &e) {
		std::fflush(stdout);
		print_error(e.what(), options.json, exit_usage);
		return exit_usage;
	} catch (const operation_failed &e) {
		std::fflush(stdout);
		print_error(e.what(), options.json, exit_failed,
			    dynamic_cast<const ldap_failure *>(&e));
		return exit_failed;
	}
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fputs("fedfs: writing the output failed\n", stderr);
		return exit_failed;
	}
	return exit_ok;
}

} // namespace

int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc &) {
		std::fputs("fedfs: out of memory\n", stderr);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "fedfs: %s\n", escaped(e.what()).c_str());
	}
	return exit_failed;
}
