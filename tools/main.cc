// fedfs: the command-line face of libfedfs.  It calls nothing but the
// functions of the public header.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "library_log.h"
#include "tool.h"

namespace {

using namespace fedfs::tool;

// A password given with -w would show in the process list; it is refused
// before anything else, wiped from the arguments and never echoed.
bool refuse_password_argument(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--") == 0)
			return false;
		if (std::strncmp(argv[i], "-w", 2) != 0)
			continue;
		if (argv[i][2] != '\0')
			explicit_bzero(argv[i] + 2, std::strlen(argv[i] + 2));
		else if (i + 1 < argc)
			explicit_bzero(argv[i + 1], std::strlen(argv[i + 1]));
		std::fputs("fedfs: a password is never taken from the command line (it would "
			   "show in the process list): use -W to type it or -y FILE\n",
			   stderr);
		return true;
	}
	return false;
}

// An error is one line: control characters that came with the input (a
// newline in a path, say) are shown escaped.
void print_error(const char *message)
{
	std::string line = "fedfs: ";
	for (const char *p = message; *p != '\0'; ++p) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (c == '\n') {
			line += "\\n";
		} else if (c < 0x20 || c == 0x7f) {
			char escaped[8];
			std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
			line += escaped;
		} else {
			line += static_cast<char>(c);
		}
	}
	line += '\n';
	std::fputs(line.c_str(), stderr);
}

std::string check_seconds(const std::string &text)
{
	char *end = nullptr;
	double value = std::strtod(text.c_str(), &end);
	if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0 ||
	    value > 1e9)
		return "--timeout " + text + ": not a number of seconds above 0";
	return {};
}

void add_global_options(CLI::App &app, global_options &options)
{
	app.add_option("--nsdb", options.nsdb,
		       "NSDB as HOST[:PORT] (default: the stored default NSDB)");
	app.add_option("-D", options.binddn, "Bind DN");
	app.add_flag("-W", options.prompt_password, "Type the bind password on the terminal");
	app.add_option("-y", options.password_file, "Read the bind password from FILE's first line")
		->type_name("FILE");
	app.add_option("--timeout", options.timeout,
		       "Time limit of each LDAP operation, on a session kept for the command")
		->type_name("SECONDS")
		->check(check_seconds);
	app.add_flag("--json", options.json, "Output JSON");
	app.add_flag("-v,--verbose", options.verbose, "Show the library's log lines on stderr");
}

// The help of a subcommand lists its own options; it names the global ones.
void name_global_options(CLI::App &app)
{
	for (CLI::App *sub : app.get_subcommands({})) {
		sub->footer("Also: --nsdb HOST[:PORT], -D BINDDN, -W, -y FILE, --timeout SECONDS, "
			    "--json, -v (see fedfs --help)");
		name_global_options(*sub);
	}
}

int run(int argc, char **argv)
{
	if (refuse_password_argument(argc, argv))
		return exit_usage;

	global_options options;
	action chosen;
	CLI::App app{"fedfs: FedFS namespace administration over the libfedfs API", "fedfs"};
	app.fallthrough();
	app.require_subcommand(1);
	app.set_version_flag("--version", "fedfs " FEDFS_TOOL_VERSION);
	add_global_options(app, options);
	add_query_commands(app, options, chosen);
	add_update_commands(app, options, chosen);
	add_settings_commands(app, options, chosen);
	add_nfs4_commands(app, options, chosen);
	name_global_options(app);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
			return app.exit(e);
		// A word that names no subcommand is left over, and the parser
		// only sees that none was given: name the word instead.
		std::vector<std::string> left = app.remaining(true);
		std::string message = e.what();
		if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && !left.empty() &&
		    left.front().front() != '-')
			message = "unknown subcommand \"" + left.front() + "\"";
		print_error((message + " (see fedfs --help)").c_str());
		return exit_usage;
	}
	if (!chosen)
		return exit_usage;

	open_library_log(options.verbose);
	try {
		chosen();
	} catch (const usage_error &e) {
		std::fflush(stdout);
		print_error(e.what());
		return exit_usage;
	} catch (const operation_failed &e) {
		std::fflush(stdout);
		print_error(e.what());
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
		print_error(e.what());
	}
	return exit_failed;
}
