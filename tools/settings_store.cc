// SPDX-License-Identifier: MIT
#include "settings_store.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fedfs.h>
#include <strings.h>

#include "library_log.h"
#include "nsdb.h"
#include "output.h"
#include "owned.h"
#include "settings_view.h"
#include "stored_files.h"

namespace fedfs::tool {
namespace {

// A field that --clear-FIELD removes, and the option that gives it a new
// value instead: the two together are refused.
struct clearable_field {
	const char *clear_option;
	const char *clear_help;
	bool store_request::*clear;
	const char *given_option;
	bool (*given)(const global_options &, const store_request &);
};

const clearable_field clearable[] = {
	{"--clear-binddn", "Remove the stored bind DN", &store_request::clear_binddn, "-D",
	 +[](const global_options &o, const store_request &) { return !o.binddn.empty(); }},
	{"--clear-password", "Remove the stored password", &store_request::clear_password,
	 "-W or -y", +[](const global_options &o, const store_request &) {
		 return o.prompt_password || !o.password_file.empty();
	 }},
	{"--clear-nce", "Remove the stored NCE", &store_request::clear_nce, "--nce",
	 +[](const global_options &, const store_request &r) { return !r.nce.empty(); }},
	{"--clear-cafile", "Remove the stored CA file", &store_request::clear_cafile, "--cafile",
	 +[](const global_options &, const store_request &r) { return !r.cafile.empty(); }},
	{"--clear-replicas", "Remove the stored replicas", &store_request::clear_replicas,
	 "--replica",
	 +[](const global_options &, const store_request &r) { return !r.replicas.empty(); }},
	{"--clear-sasl-mech", "Remove the stored SASL mechanism, and the keytab and principal with it",
	 &store_request::clear_sasl_mech, "--sasl-mech",
	 +[](const global_options &, const store_request &r) { return !r.sasl_mech.empty(); }},
	{"--clear-keytab", "Remove the stored keytab", &store_request::clear_keytab, "--keytab",
	 +[](const global_options &, const store_request &r) { return !r.keytab.empty(); }},
	{"--clear-principal", "Remove the stored principal", &store_request::clear_principal,
	 "--principal",
	 +[](const global_options &, const store_request &r) { return !r.principal.empty(); }},
};

bool changes_extension(const store_request &r)
{
	return !r.replicas.empty() || r.clear_replicas || !r.sasl_mech.empty() || !r.keytab.empty() ||
	       !r.principal.empty() || r.clear_sasl_mech || r.clear_keytab || r.clear_principal;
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

// The security type asked for: --security, else TLS where -Z, -ZZ or an
// ldaps:// URI asks for it; "" for as stored.
std::string asked_security(const store_request &request, const nsdb_target &nsdb)
{
	const bool tls_asked = nsdb.start_tls > 0 || nsdb.scheme == ldap_scheme::ldaps;
	if (tls_asked && request.security == "none")
		throw usage_error(std::string(nsdb.scheme == ldap_scheme::ldaps ? "ldaps://" : "-Z") +
				  " asks for TLS, --security none for none: choose one");
	if (!request.security.empty())
		return request.security;
	return tls_asked ? "tls" : "";
}

// The TLS mode asked for: --tls-mode, else ldaps where an ldaps:// URI
// names a port other than 636; -1 for as stored.
int asked_tls_mode(const store_request &request, const nsdb_target &nsdb)
{
	const bool uri_ldaps = nsdb.scheme == ldap_scheme::ldaps && nsdb.port != 636;
	if (uri_ldaps && request.tls_mode == "port")
		throw usage_error("an ldaps:// URI and --tls-mode port: choose one");
	if (request.tls_mode == "port")
		return FEDFS_TLS_BY_PORT;
	if (request.tls_mode == "ldaps" || uri_ldaps)
		return FEDFS_TLS_LDAPS;
	return -1;
}

// The whole record as stored, to put back when --check fails.
struct stored_record {
	owned_info info;
	owned_ext_info ext;
	int tls_mode = FEDFS_TLS_BY_PORT;
	bool any() const { return static_cast<bool>(info); }
};

void put_back(const nsdb_target &nsdb, const stored_record &old)
{
	if (!old.any()) {
		(void)fedfs_zorb_delete(nsdb.host.c_str(), nsdb.port);
		return;
	}
	(void)fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, old.info.get());
	const nsdb_ext_info_t none{};
	(void)fedfs_zorb_ext_update(nsdb.host.c_str(), nsdb.port, old.ext ? old.ext.get() : &none);
	(void)fedfs_zorb_tls_mode_update(nsdb.host.c_str(), nsdb.port, old.tls_mode);
}

// --check: one bind with what was stored, as every connection will make
// it; what was stored before is put back when it fails.
void check_by_binding(const global_options &options, const nsdb_target &nsdb,
		      const stored_record &old, const std::string &binddn,
		      const std::optional<secret> &password, const std::string &sasl_mech)
{
	bind_identity identity;
	identity.gssapi = strcasecmp(sasl_mech.c_str(), "GSSAPI") == 0;
	if (!identity.gssapi && !binddn.empty() && password) {
		identity.dn = binddn;
		identity.password = secret::copy_of(password->c_str());
		identity.stored = true;
	}
	try {
		kept_session session(nsdb, identity, options.timeout);
	} catch (const connect_failure &e) {
		put_back(nsdb, old);
		throw ldap_failure("--check: binding with the new settings failed, so they were not "
				   "stored (the old ones stay): " + e.cause + "; " + e.advice,
				   e.code, std::string());
	}
}

} // namespace

void add_store_options(CLI::App &store, store_request &r)
{
	store.add_option("--nce", r.nce, "DN of the NCE the command works below when none is given");
	store.add_option("--security", r.security, "none (default for a new NSDB) or tls")
		->check(CLI::IsMember({"none", "tls"}));
	store.add_option("--cafile", r.cafile, "CA certificate file (PEM) for TLS");
	store.add_option("--tls-mode", r.tls_mode,
			 "With TLS: port (ldaps on 636, StartTLS elsewhere; the default) or "
			 "ldaps (TLS from the first byte on any port; what an ldaps:// URI stores)")
		->check(CLI::IsMember({"port", "ldaps"}));
	store.add_option("--replica", r.replicas,
			 "Another server of the NSDB, HOST[:PORT] (a HOST alone: the NSDB's "
			 "port), tried in order when the NSDB's own host cannot be reached; "
			 "repeat it for each, the list replaces the stored one");
	store.add_option("--sasl-mech", r.sasl_mech, "GSSAPI: bind with Kerberos")
		->check(CLI::IsMember({"GSSAPI"}, CLI::ignore_case));
	store.add_option("--keytab", r.keytab,
			 "With GSSAPI: the client keytab file (default: the caller's ticket cache)");
	store.add_option("--principal", r.principal,
			 "With GSSAPI: the client principal (default: the keytab's first)");
	for (const clearable_field &f : clearable)
		store.add_flag(f.clear_option, r.*f.clear, f.clear_help);
	store.add_flag("--check", r.check,
		       "Bind once with the new settings before keeping them; on failure the "
		       "old ones stay");
}

void store_settings(const global_options &options, const store_request &request)
{
	const nsdb_target nsdb = choose_nsdb(options);
	if (nsdb.scheme == ldap_scheme::ldapi)
		throw usage_error("settings are stored for an NSDB named HOST:PORT, not for a local "
				  "socket (ldapi://)");
	for (const clearable_field &f : clearable)
		if (request.*f.clear && f.given(options, request))
			throw usage_error(std::string(f.given_option) + " and " + f.clear_option +
					  ": choose one");
	const std::string security = asked_security(request, nsdb);
	const int tls_mode = asked_tls_mode(request, nsdb);
	const std::string cafile = request.cafile.empty() ? "" : checked_ca_file(request.cafile);
	for (const std::string &replica : request.replicas)
		(void)parse_nsdb_address(replica, "--replica", false);
	const std::string keytab = request.keytab.empty() ? "" : checked_keytab(request.keytab);
	const bool password_given = options.prompt_password || !options.password_file.empty();

	// Only the fields given change: the rest stays as stored.
	require_repository();
	stored_record old;
	bool nothing_stored = false;
	owned_ext_info ext = stored_extension(nsdb.host, nsdb.port, nothing_stored);
	if (!nothing_stored) {
		old.ext = std::move(ext);
		old.info.reset(fedfs_zorb_lookup(nsdb.host.c_str(), nsdb.port, 0));
		(void)fedfs_zorb_tls_mode_lookup(nsdb.host.c_str(), nsdb.port, &old.tls_mode);
		if (!old.info)
			throw operation_failed("the stored settings of the NSDB " + nsdb.text() +
					       " cannot be read: " + library_reason());
	}
	const nsdb_info_t none{};
	const nsdb_info_t &was = old.info ? *old.info : none;

	std::string binddn = merged(options.binddn, request.clear_binddn, was.binddn);
	if (password_given && binddn.empty())
		throw usage_error("-W and -y give the password of a bind DN: add -D BINDDN");
	std::string hint;
	std::optional<secret> password = given_password(options, hint);
	if (!password && !request.clear_password && was.bindpw != nullptr && *was.bindpw != '\0')
		password = secret::copy_of(was.bindpw);

	std::string nce = merged(request.nce, request.clear_nce, was.nce);
	std::string certpath = merged(cafile, request.clear_cafile, was.certpath);
	std::string sectype = security.empty()	   ? merged("", false, was.sectype)
			      : security == "tls" ? "FEDFS_SEC_TLS"
						  : "FEDFS_SEC_NONE";
	if (sectype.empty())
		sectype = "FEDFS_SEC_NONE";

	// The further settings, merged alike, are checked before anything is
	// written: a GSSAPI keytab or principal needs the mechanism.
	const nsdb_ext_info_t no_ext{};
	const nsdb_ext_info_t &was_ext = old.ext ? *old.ext : no_ext;
	std::vector<std::string> replicas = request.clear_replicas ? std::vector<std::string>{}
					    : request.replicas.empty() ? replica_list(old.ext.get())
								       : request.replicas;
	std::string sasl_mech = merged(request.sasl_mech, request.clear_sasl_mech, was_ext.sasl_mech);
	const bool no_mech = sasl_mech.empty();
	std::string keytab_path = merged(keytab, request.clear_keytab || no_mech, was_ext.keytab);
	std::string principal =
		merged(request.principal, request.clear_principal || no_mech, was_ext.principal);
	if (no_mech && (!request.keytab.empty() || !request.principal.empty()))
		throw usage_error("--keytab and --principal are used with --sasl-mech GSSAPI");

	// A password that goes out in the clear: said once, with what to do.
	const bool in_the_clear = password && !password->empty() &&
				  sectype_to_int(sectype.c_str()) == 0 &&
				  strcasecmp(sasl_mech.c_str(), "GSSAPI") != 0;
	if (in_the_clear && (password_given || security == "none" || request.clear_sasl_mech))
		std::fprintf(stderr,
			     "fedfs: warning: the security type of the NSDB %s is none, so the "
			     "library sends this bind password in the clear (whenever an "
			     "anonymous bind is refused, and for updates); store --security tls "
			     "--cafile FILE for TLS, or bind with Kerberos (--sasl-mech GSSAPI "
			     "--keytab FILE) and --clear-password\n",
			     nsdb.text().c_str());

	nsdb_info_t info{};
	info.binddn = binddn.data();
	info.bindpw = password ? const_cast<char *>(password->c_str()) : nullptr;
	info.nce = nce.data();
	info.certpath = certpath.empty() ? nullptr : certpath.data();
	info.sectype = sectype.data();
	int rc = fedfs_zorb_update(nsdb.host.c_str(), nsdb.port, &info);
	if (rc != 0) {
		// A CA file that another user could change is refused as such,
		// not as a fault of the repository.
		const std::string reason = library_reason();
		const bool ca_refused =
			!certpath.empty() &&
			reason.find("CA file " + certpath + " is not used") != std::string::npos;
		throw operation_failed("storing the settings of the NSDB " + nsdb.text() +
				       (rc == 1 ? " stopped part-way: " : " failed: ") +
				       (ca_refused ? reason : repository_problem(reason)));
	}
	if (changes_extension(request)) {
		std::vector<char *> list;
		for (std::string &r : replicas)
			list.push_back(r.data());
		list.push_back(nullptr);
		auto or_null = [](std::string &s) { return s.empty() ? nullptr : s.data(); };
		nsdb_ext_info_t ext{list.data(), or_null(sasl_mech), or_null(keytab_path),
				    or_null(principal)};
		if (fedfs_zorb_ext_update(nsdb.host.c_str(), nsdb.port, &ext) != 0)
			throw operation_failed("storing the replicas and SASL settings of the NSDB " +
					       nsdb.text() + " failed: " + library_reason());
	}
	if (tls_mode >= 0 && fedfs_zorb_tls_mode_update(nsdb.host.c_str(), nsdb.port, tls_mode) != 0)
		throw operation_failed("storing the TLS mode of the NSDB " + nsdb.text() +
				       " failed: " + repository_problem(library_reason()));
	if (request.check)
		check_by_binding(options, nsdb, old, binddn, password, sasl_mech);
	show_settings(options, nsdb);
}

} // namespace fedfs::tool
