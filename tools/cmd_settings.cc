// Client settings: the stored connection settings of each NSDB, the default
// NSDB, the loopback flag.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "library_log.h"
#include "nsdb.h"
#include "output.h"
#include "owned.h"
#include "password.h"

namespace fedfs::tool {
namespace {

// Failures of the settings writers and readers name the repository's
// reason, which the library logs as "FedFS failed to ...".
constexpr std::string_view repository_reason = "FedFS failed to ";

// A stored port as JSON: a number when it is one, else the stored text.
json port_json(const char *text)
{
	if (text == nullptr)
		return nullptr;
	std::string_view t(text);
	if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string_view::npos)
		return t;
	return std::stoi(std::string(t));
}

std::string security_name(const char *sectype)
{
	if (sectype == nullptr || std::strcmp(sectype, "FEDFS_SEC_NONE") == 0)
		return "none";
	if (std::strcmp(sectype, "FEDFS_SEC_TLS") == 0)
		return "tls";
	return sectype;
}

void show_settings(const global_options &options, const nsdb_target &nsdb)
{
	owned_info info;
	library_log log;
	info.reset(fedfs_zorb_lookup(nsdb.host.c_str(), nsdb.port, 0));
	log.stop();
	if (!info)
		throw operation_failed("no settings stored for the NSDB " + nsdb.text() +
				       log.reason(repository_reason, true));
	const bool password_set = info->bindpw != nullptr && *info->bindpw != '\0';
	if (options.json) {
		print_json({{"nsdb", nsdb.text()},
			    {"host", nsdb.host},
			    {"port", nsdb.port},
			    {"binddn", json_or_null(info->binddn)},
			    {"password_set", password_set},
			    {"nce", json_or_null(info->nce)},
			    {"security", security_name(info->sectype)},
			    {"cafile", json_or_null(info->certpath)}});
		return;
	}
	print_fields({{"NSDB", nsdb.text()},
		      {"bind DN", text_or_dash(info->binddn)},
		      {"password", password_set ? "set" : "not set"},
		      {"NCE", text_or_dash(info->nce)},
		      {"security", security_name(info->sectype)},
		      {"CA file", text_or_dash(info->certpath)}});
}

struct store_request {
	std::string nce;
	std::string security = "none";
	std::string cafile;
};

// The file's absolute path, which is what is stored: the library refuses a
// relative one, which would name a file of each process's current directory.
std::string checked_ca_file(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		throw usage_error("--cafile " + path + ": " + std::strerror(errno));
	if (!S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0)
		throw usage_error("--cafile " + path + ": not a readable file");
	std::unique_ptr<char, decltype(&std::free)> full(realpath(path.c_str(), nullptr), &std::free);
	if (!full)
		throw usage_error("--cafile " + path + ": " + std::strerror(errno));
	return full.get();
}

void store_settings(const global_options &options, const store_request &request)
{
	const nsdb_target nsdb = choose_nsdb(options);
	if (options.prompt_password && !options.password_file.empty())
		throw usage_error("-W and -y both give the password: choose one");
	const bool password_given = options.prompt_password || !options.password_file.empty();
	if (password_given && options.binddn.empty())
		throw usage_error("-W and -y give the password of a bind DN: add -D BINDDN");
	std::string certpath;
	if (!request.cafile.empty())
		certpath = checked_ca_file(request.cafile);

	std::optional<secret> password;
	if (options.prompt_password)
		password = prompt_password("Enter LDAP Password: ");
	else if (!options.password_file.empty())
		password = read_password_file(options.password_file);

	std::string binddn = options.binddn;
	std::string nce = request.nce;
	std::string sectype = request.security == "tls" ? "FEDFS_SEC_TLS" : "FEDFS_SEC_NONE";
	nsdb_info_t info{};
	info.binddn = binddn.data();
	info.bindpw = password ? const_cast<char *>(password->c_str()) : nullptr;
	info.nce = nce.data();
	info.certpath = certpath.empty() ? nullptr : certpath.data();
	info.sectype = sectype.data();

	library_log log;
	int rc = fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, &info);
	log.stop();
	if (rc != 0)
		throw operation_failed("storing the settings of the NSDB " + nsdb.text() +
				       (rc == 1 ? " stopped part-way" : " failed") +
				       log.reason(repository_reason, true));
	show_settings(options, nsdb);
}

void list_settings(const global_options &options)
{
	nsdb_list *list = nullptr;
	int count;
	{
		library_log log;
		count = fedfs_zorb_list(&list);
	}
	auto release = [count](nsdb_list *l) {
		for (int i = 0; i < count; ++i) {
			std::free(l[i].hostname);
			std::free(l[i].portnum);
		}
		std::free(l);
	};
	std::unique_ptr<nsdb_list, decltype(release)> owned(count > 0 ? list : nullptr, release);

	if (options.json) {
		json nsdbs = json::array();
		for (int i = 0; i < count; ++i)
			nsdbs.push_back({{"host", json_or_null(list[i].hostname)},
					 {"port", port_json(list[i].portnum)}});
		print_json({{"nsdbs", nsdbs}});
		return;
	}
	text_table table({"HOST", "PORT"});
	for (int i = 0; i < count; ++i)
		table.add({text_or_dash(list[i].hostname), text_or_dash(list[i].portnum)});
	table.print();
}

void delete_settings(const global_options &options)
{
	const nsdb_target nsdb = choose_nsdb(options);
	library_log log;
	int rc = fedfs_zorb_delete(nsdb.host.c_str(), nsdb.port);
	log.stop();
	if (rc != 0)
		throw operation_failed("deleting the settings of the NSDB " + nsdb.text() +
				       " failed" + log.reason(repository_reason, true));
	if (options.json)
		print_json({{"nsdb", nsdb.text()}, {"deleted", true}});
	else
		print_line("deleted the settings of the NSDB " + nsdb.text());
}

void default_nsdb(const global_options &options, const std::string &address_text)
{
	if (!address_text.empty()) {
		nsdb_address address = parse_nsdb_address(address_text, "HOST[:PORT]");
		library_log log;
		int rc = fedfs_set_default("hostname", address.host.c_str());
		if (rc == 0 && address.port != 0)
			rc = fedfs_set_default("port", std::to_string(address.port).c_str());
		log.stop();
		if (rc != 0)
			throw operation_failed("setting the default NSDB failed" +
					       log.reason(repository_reason, true));
	}
	std::string host, port;
	{
		library_log log;
		host = take(fedfs_get_default_host());
		port = take(fedfs_get_default_port());
	}
	if (options.json)
		print_json({{"host", host}, {"port", port_json(port.c_str())}});
	else
		print_fields({{"host", host}, {"port", port}});
}

void loopback(const global_options &options, const std::string &setting)
{
	library_log log;
	if (!setting.empty() && fedfs_set_loopback(setting == "on" ? B_TRUE : B_FALSE) != 0) {
		log.stop();
		throw operation_failed("setting the loopback flag failed" +
				       log.reason(repository_reason, true));
	}
	int flag = fedfs_use_loopback();
	log.stop();
	if (flag < 0)
		throw operation_failed("the loopback flag cannot be read" +
				       log.reason(repository_reason, true));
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
	store_cmd->add_option("--nce", store->nce, "DN of the NCE to use when the NSDB publishes none");
	store_cmd->add_option("--security", store->security, "none (default) or tls")
		->check(CLI::IsMember({"none", "tls"}));
	store_cmd->add_option("--cafile", store->cafile, "CA certificate file for TLS");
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
	def->callback([&, address] { chosen = [&, address] { default_nsdb(options, *address); }; });

	auto flag = std::make_shared<std::string>();
	CLI::App *lb = settings->add_subcommand(
		"loopback", "Show the loopback flag (every connection to localhost), or set it");
	lb->add_option("on|off", *flag, "New setting")->check(CLI::IsMember({"on", "off"}));
	lb->callback([&, flag] { chosen = [&, flag] { loopback(options, *flag); }; });
}

} // namespace fedfs::tool
