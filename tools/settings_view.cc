// SPDX-License-Identifier: MIT
#include "settings_view.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "library_log.h"
#include "output.h"
#include "owned.h"
#include "repository_use.h"

namespace fedfs::tool {
namespace {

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

// "a:389, [::1]:3899" as text shows a list, "-" for none.
std::string replicas_text(const std::vector<std::string> &replicas)
{
	std::string text;
	for (const std::string &r : replicas)
		text += (text.empty() ? "" : ", ") + escaped(r);
	return text.empty() ? "-" : text;
}

} // namespace

std::vector<std::string> replica_list(const nsdb_ext_info_t *ext)
{
	std::vector<std::string> replicas;
	for (char **r = ext != nullptr ? ext->replicas : nullptr; r != nullptr && *r != nullptr; ++r)
		replicas.emplace_back(*r);
	return replicas;
}

void show_settings(const global_options &options, const nsdb_target &nsdb)
{
	require_repository();
	bool nothing_stored = false;
	owned_ext_info ext = stored_extension(nsdb.host, nsdb.port, nothing_stored);
	if (nothing_stored)
		throw operation_failed("no settings are stored for the NSDB " + nsdb.text() +
				       ": store them with fedfs --nsdb " + nsdb.text() +
				       " [-D BINDDN -W] settings store [--nce DN] [--security tls "
				       "--cafile FILE] (fedfs settings list shows the NSDBs that have "
				       "some)");
	owned_info info(fedfs_zorb_lookup(nsdb.host.c_str(), nsdb.port, 0));
	if (!info)
		throw operation_failed("the stored settings of the NSDB " + nsdb.text() +
				       " cannot be read: " + library_reason());
	const nsdb_ext_info_t none{};
	const nsdb_ext_info_t &more = ext ? *ext : none;
	const std::vector<std::string> replicas = replica_list(ext.get());
	const bool password_set = info->bindpw != nullptr && *info->bindpw != '\0';
	int mode = FEDFS_TLS_BY_PORT;
	(void)fedfs_zorb_tls_mode_lookup(nsdb.host.c_str(), nsdb.port, &mode);
	const char *tls_mode = mode == FEDFS_TLS_LDAPS ? "ldaps" : "port";
	if (options.json) {
		print_json({{"nsdb", nsdb.text()},
			    {"host", nsdb.host},
			    {"port", nsdb.port},
			    {"binddn", stored_json(info->binddn)},
			    {"password_set", password_set},
			    {"nce", stored_json(info->nce)},
			    {"security", security_name(info->sectype)},
			    {"cafile", stored_json(info->certpath)},
			    {"tls_mode", tls_mode},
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
		{"TLS mode", mode == FEDFS_TLS_LDAPS ? "ldaps (TLS from the first byte)"
						     : "port (ldaps on 636, else StartTLS)"},
		{"replicas", replicas_text(replicas)},
		{"SASL", text_or_dash(more.sasl_mech)}};
	// The keytab and principal go with the mechanism.
	if (more.sasl_mech != nullptr) {
		fields.emplace_back("keytab", text_or_dash(more.keytab));
		fields.emplace_back("principal", text_or_dash(more.principal));
	}
	print_fields(fields);
}

void list_settings(const global_options &options)
{
	require_repository();
	nsdb_list *list = nullptr;
	int count = fedfs_zorb_list(&list);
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
		bool nothing_stored = false;
		if (list[i].hostname != nullptr && port.is_number())
			more[i] = stored_extension(list[i].hostname, port.get<int>(), nothing_stored);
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

} // namespace fedfs::tool
