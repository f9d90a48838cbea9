// SPDX-License-Identifier: MIT
// Client settings: the stored connection settings of each NSDB, the default
// NSDB, the loopback flag.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "descriptor.h"
#include "library_log.h"
#include "nsdb.h"
#include "output.h"
#include "owned.h"
#include "password.h"
#include "regular_file.h"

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

// A stored text as JSON: null when it is absent or empty, as text shows "-".
json stored_json(const char *field)
{
	return field != nullptr && *field != '\0' ? json(field) : json(nullptr);
}

// The further settings of the NSDB (replicas, SASL mechanism, keytab,
// principal); an empty record when none are stored.
owned_ext_info read_extension(const char *host, int port)
{
	nsdb_ext_info_t *raw = nullptr;
	library_log log;
	int rc = fedfs_zorb_ext_lookup(host, port, &raw);
	log.stop();
	owned_ext_info ext(raw);
	if (rc < 0)
		throw operation_failed(std::string("the settings of the NSDB ") + host + ":" +
				       std::to_string(port) + " cannot be read" +
				       log.reason(repository_reason, true));
	return ext;
}

std::vector<std::string> replica_list(const nsdb_ext_info_t *ext)
{
	std::vector<std::string> replicas;
	for (char **r = ext != nullptr ? ext->replicas : nullptr; r != nullptr && *r != nullptr; ++r)
		replicas.emplace_back(*r);
	return replicas;
}

// "a:389, [::1]:3899" as text shows a list, "-" for none.
std::string replicas_text(const std::vector<std::string> &replicas)
{
	std::string text;
	for (const std::string &r : replicas)
		text += (text.empty() ? "" : ", ") + escaped(r);
	return text.empty() ? "-" : text;
}

void show_settings(const global_options &options, const nsdb_target &nsdb)
{
	require_repository();
	owned_info info;
	library_log log;
	info.reset(fedfs_zorb_lookup(nsdb.host.c_str(), nsdb.port, 0));
	log.stop();
	if (!info)
		throw operation_failed("no settings stored for the NSDB " + nsdb.text() +
				       log.reason(repository_reason, true));
	owned_ext_info ext = read_extension(nsdb.host.c_str(), nsdb.port);
	const nsdb_ext_info_t none{};
	const nsdb_ext_info_t &more = ext ? *ext : none;
	const std::vector<std::string> replicas = replica_list(ext.get());
	const bool password_set = info->bindpw != nullptr && *info->bindpw != '\0';
	if (options.json) {
		print_json({{"nsdb", nsdb.text()},
			    {"host", nsdb.host},
			    {"port", nsdb.port},
			    {"binddn", stored_json(info->binddn)},
			    {"password_set", password_set},
			    {"nce", stored_json(info->nce)},
			    {"security", security_name(info->sectype)},
			    {"cafile", stored_json(info->certpath)},
			    {"replicas", replicas},
			    {"sasl_mech", stored_json(more.sasl_mech)},
			    {"keytab", stored_json(more.keytab)},
			    {"principal", stored_json(more.principal)}});
		return;
	}
	std::vector<std::pair<std::string, std::string>> fields{
		{"NSDB", nsdb.text()},
		{"bind DN", text_or_dash(info->binddn)},
		{"password", password_set ? "set" : "not set"},
		{"NCE", text_or_dash(info->nce)},
		{"security", escaped(security_name(info->sectype))},
		{"CA file", text_or_dash(info->certpath)},
		{"replicas", replicas_text(replicas)},
		{"SASL", text_or_dash(more.sasl_mech)}};
	// The keytab and principal go with the mechanism.
	if (more.sasl_mech != nullptr) {
		fields.emplace_back("keytab", text_or_dash(more.keytab));
		fields.emplace_back("principal", text_or_dash(more.principal));
	}
	print_fields(fields);
}

struct store_request {
	std::string nce;
	std::string security; // empty: as stored (none for a new NSDB)
	std::string cafile;
	bool clear_binddn = false;
	bool clear_password = false;
	bool clear_nce = false;
	bool clear_cafile = false;
	std::vector<std::string> replicas; // the whole new list
	bool clear_replicas = false;
	std::string sasl_mech;
	std::string keytab;
	std::string principal;
	bool clear_sasl_mech = false;
	bool clear_keytab = false;
	bool clear_principal = false;

	bool changes_extension() const
	{
		return !replicas.empty() || clear_replicas || !sasl_mech.empty() ||
		       !keytab.empty() || !principal.empty() || clear_sasl_mech ||
		       clear_keytab || clear_principal;
	}
};

// The CA file must hold a certificate in PEM, and no private key: a key
// file given by mistake would otherwise be stored as the trust anchor.
// Gives its absolute path.
std::string checked_ca_file(const std::string &path)
{
	const std::string what = "--cafile " + path;
	struct stat st;
	descriptor file = open_regular_file(path, what, st);
	constexpr off_t largest = 4 << 20;
	if (st.st_size > largest)
		throw usage_error(what + ": larger than 4 MiB, no CA file");
	std::string text(static_cast<size_t>(st.st_size), '\0');
	text.resize(read_up_to(file.get(), text.data(), text.size(), what));
	const bool key = text.find("PRIVATE KEY-----") != std::string::npos;
	explicit_bzero(text.data(), key ? text.size() : 0);
	if (key)
		throw usage_error("--cafile " + path + ": holds a private key; give the CA "
					      "certificate instead");
	if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
		throw usage_error("--cafile " + path + ": holds no PEM certificate "
					      "(-----BEGIN CERTIFICATE-----)");
	std::unique_ptr<char, decltype(&std::free)> full(realpath(path.c_str(), nullptr), &std::free);
	if (!full)
		throw usage_error("--cafile " + path + ": " + std::strerror(errno));
	return full.get();
}

// The client keytab is stored as its absolute path, like the CA file: a
// relative one would name a file of each process's current directory.  It
// is not read here: it may be readable only by the daemon that uses it.
std::string checked_keytab(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		throw usage_error("--keytab " + path + ": " + std::strerror(errno));
	if (!S_ISREG(st.st_mode))
		throw usage_error("--keytab " + path + ": not a regular file");
	std::unique_ptr<char, decltype(&std::free)> full(realpath(path.c_str(), nullptr), &std::free);
	if (!full)
		throw usage_error("--keytab " + path + ": " + std::strerror(errno));
	return full.get();
}

// One field of the stored record: the new value given, cleared, or as
// stored.
std::string merged(const std::string &given, bool clear, const char *stored)
{
	if (clear)
		return {};
	if (!given.empty())
		return given;
	return stored != nullptr ? stored : "";
}

void store_settings(const global_options &options, const store_request &request)
{
	const nsdb_target nsdb = choose_nsdb(options);
	const bool password_given = options.prompt_password || !options.password_file.empty();
	if (request.clear_binddn && !options.binddn.empty())
		throw usage_error("-D and --clear-binddn: choose one");
	if (request.clear_password && password_given)
		throw usage_error("-W or -y and --clear-password: choose one");
	if (request.clear_nce && !request.nce.empty())
		throw usage_error("--nce and --clear-nce: choose one");
	if (request.clear_cafile && !request.cafile.empty())
		throw usage_error("--cafile and --clear-cafile: choose one");
	// The CA file is stored as its absolute path: the library refuses a
	// relative one, which would name a file of each process's current
	// directory.
	const std::string cafile = request.cafile.empty() ? "" : checked_ca_file(request.cafile);
	if (request.clear_replicas && !request.replicas.empty())
		throw usage_error("--replica and --clear-replicas: choose one");
	if (request.clear_sasl_mech && !request.sasl_mech.empty())
		throw usage_error("--sasl-mech and --clear-sasl-mech: choose one");
	if (request.clear_keytab && !request.keytab.empty())
		throw usage_error("--keytab and --clear-keytab: choose one");
	if (request.clear_principal && !request.principal.empty())
		throw usage_error("--principal and --clear-principal: choose one");
	for (const std::string &replica : request.replicas)
		(void)parse_nsdb_address(replica, "--replica");
	const std::string keytab = request.keytab.empty() ? "" : checked_keytab(request.keytab);

	// Only the fields given change: the rest stays as stored.
	require_repository();
	owned_info stored;
	{
		library_log log;
		stored.reset(fedfs_zorb_lookup(nsdb.host.c_str(), nsdb.port, 0));
	}
	const nsdb_info_t none{};
	const nsdb_info_t &old = stored ? *stored : none;

	std::string binddn = merged(options.binddn, request.clear_binddn, old.binddn);
	if (password_given && binddn.empty())
		throw usage_error("-W and -y give the password of a bind DN: add -D BINDDN");
	std::string hint;
	std::optional<secret> password = given_password(options, hint);
	if (!password && !request.clear_password && old.bindpw != nullptr && *old.bindpw != '\0')
		password = secret::copy_of(old.bindpw);

	std::string nce = merged(request.nce, request.clear_nce, old.nce);
	std::string certpath = merged(cafile, request.clear_cafile, old.certpath);
	std::string sectype = request.security.empty()
				      ? merged("", false, old.sectype)
				      : request.security == "tls" ? "FEDFS_SEC_TLS" : "FEDFS_SEC_NONE";
	if (sectype.empty())
		sectype = "FEDFS_SEC_NONE";
	nsdb_info_t info{};
	info.binddn = binddn.data();
	info.bindpw = password ? const_cast<char *>(password->c_str()) : nullptr;
	info.nce = nce.data();
	info.certpath = certpath.empty() ? nullptr : certpath.data();
	info.sectype = sectype.data();

	// The further settings, merged alike, are checked before anything is
	// written: a GSSAPI keytab or principal needs the mechanism.
	owned_ext_info stored_ext;
	std::vector<std::string> replicas;
	std::string sasl_mech, principal, keytab_path;
	if (request.changes_extension()) {
		if (stored)
			stored_ext = read_extension(nsdb.host.c_str(), nsdb.port);
		const nsdb_ext_info_t no_ext{};
		const nsdb_ext_info_t &old_ext = stored_ext ? *stored_ext : no_ext;
		replicas = request.clear_replicas    ? std::vector<std::string>{}
			   : request.replicas.empty() ? replica_list(stored_ext.get())
						      : request.replicas;
		sasl_mech = merged(request.sasl_mech, request.clear_sasl_mech, old_ext.sasl_mech);
		// Without a mechanism, a keytab and principal mean nothing.
		const bool no_mech = sasl_mech.empty();
		keytab_path = merged(keytab, request.clear_keytab || no_mech, old_ext.keytab);
		principal = merged(request.principal, request.clear_principal || no_mech,
				   old_ext.principal);
		if (no_mech && (!request.keytab.empty() || !request.principal.empty()))
			throw usage_error("--keytab and --principal are used with --sasl-mech GSSAPI");
	}

	library_log log;
	int rc = fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, &info);
	log.stop();
	if (rc != 0)
		throw operation_failed("storing the settings of the NSDB " + nsdb.text() +
				       (rc == 1 ? " stopped part-way" : " failed") +
				       log.reason(repository_reason, true));
	if (request.changes_extension()) {
		std::vector<char *> list;
		for (std::string &r : replicas)
			list.push_back(r.data());
		list.push_back(nullptr);
		auto or_null = [](std::string &s) { return s.empty() ? nullptr : s.data(); };
		nsdb_ext_info_t ext{list.data(), or_null(sasl_mech), or_null(keytab_path),
				    or_null(principal)};
		library_log ext_log;
		rc = fedfs_zorb_ext_update(nsdb.host.c_str(), nsdb.port, &ext);
		ext_log.stop();
		if (rc != 0) {
			std::string why = ext_log.reason("fedfs_zorb_ext_update");
			if (why.empty())
				why = ext_log.reason(repository_reason, true);
			throw operation_failed("storing the replicas and SASL settings of the NSDB " +
					       nsdb.text() + " failed" + why);
		}
	}
	show_settings(options, nsdb);
}

void list_settings(const global_options &options)
{
	require_repository();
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

	// The replicas and mechanism of each, where its host and port read back.
	std::vector<owned_ext_info> more(static_cast<size_t>(std::max(count, 0)));
	for (int i = 0; i < count; ++i) {
		const json port = port_json(list[i].portnum);
		if (list[i].hostname != nullptr && port.is_number())
			more[i] = read_extension(list[i].hostname, port.get<int>());
	}
	if (options.json) {
		json nsdbs = json::array();
		for (int i = 0; i < count; ++i)
			nsdbs.push_back({{"host", json_or_null(list[i].hostname)},
					 {"port", port_json(list[i].portnum)},
					 {"replicas", replica_list(more[i].get())},
					 {"sasl_mech", stored_json(more[i] ? more[i]->sasl_mech
									   : nullptr)}});
		print_json({{"nsdbs", nsdbs}});
		return;
	}
	text_table table({"HOST", "PORT", "SASL", "REPLICAS"});
	for (int i = 0; i < count; ++i)
		table.add({text_or_dash(list[i].hostname), text_or_dash(list[i].portnum),
			   text_or_dash(more[i] ? more[i]->sasl_mech : nullptr),
			   replicas_text(replica_list(more[i].get()))});
	table.print();
}

void delete_settings(const global_options &options)
{
	const nsdb_target nsdb = choose_nsdb(options);
	require_repository();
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

void show_or_set_default(const global_options &options, const std::string &address_text)
{
	if (!address_text.empty()) {
		// A host alone means the LDAP port, not the port stored before.
		nsdb_address address = parse_nsdb_address(address_text, "HOST[:PORT]");
		const int port = address.port != 0 ? address.port : ldap_default_port;
		require_repository();
		library_log log;
		int rc = fedfs_set_default("hostname", address.host.c_str());
		if (rc == 0)
			rc = fedfs_set_default("port", std::to_string(port).c_str());
		log.stop();
		if (rc != 0)
			throw operation_failed("setting the default NSDB failed" +
					       log.reason(repository_reason, true));
	}
	const nsdb_target nsdb = default_nsdb();
	if (options.json)
		print_json({{"host", nsdb.host}, {"port", nsdb.port}});
	else
		print_fields({{"host", escaped(nsdb.host)}, {"port", std::to_string(nsdb.port)}});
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
	store_cmd->add_option("--security", store->security, "none (default for a new NSDB) or tls")
		->check(CLI::IsMember({"none", "tls"}));
	store_cmd->add_option("--cafile", store->cafile, "CA certificate file (PEM) for TLS");
	store_cmd->add_flag("--clear-binddn", store->clear_binddn, "Remove the stored bind DN");
	store_cmd->add_flag("--clear-password", store->clear_password, "Remove the stored password");
	store_cmd->add_flag("--clear-nce", store->clear_nce, "Remove the stored NCE");
	store_cmd->add_flag("--clear-cafile", store->clear_cafile, "Remove the stored CA file");
	store_cmd->add_option("--replica", store->replicas,
			      "Another server of the NSDB, HOST[:PORT] (a HOST alone: the "
			      "NSDB's port), tried in order when the NSDB's own host cannot be "
			      "reached; repeat it for each, the list replaces the stored one");
	store_cmd->add_flag("--clear-replicas", store->clear_replicas, "Remove the stored replicas");
	store_cmd->add_option("--sasl-mech", store->sasl_mech, "GSSAPI: bind with Kerberos")
		->check(CLI::IsMember({"GSSAPI"}, CLI::ignore_case));
	store_cmd->add_option("--keytab", store->keytab,
			      "With GSSAPI: the client keytab file (default: the caller's "
			      "ticket cache)");
	store_cmd->add_option("--principal", store->principal,
			      "With GSSAPI: the client principal (default: the keytab's first)");
	store_cmd->add_flag("--clear-sasl-mech", store->clear_sasl_mech,
			    "Remove the stored SASL mechanism, and the keytab and principal with it");
	store_cmd->add_flag("--clear-keytab", store->clear_keytab, "Remove the stored keytab");
	store_cmd->add_flag("--clear-principal", store->clear_principal,
			    "Remove the stored principal");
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
