// SPDX-License-Identifier: MIT
#include "identity.h"

#include <fedfs.h>
#include <strings.h>
#include <unistd.h>

#include "owned.h"
#include "repository_use.h"

namespace fedfs::tool {

bool stored_gssapi(const std::string &host, int port)
{
	nsdb_ext_info_t *raw = nullptr;
	if (fedfs_zorb_ext_lookup(host.c_str(), port, &raw) != 0)
		return false;
	owned_ext_info ext(raw);
	return ext->sasl_mech != nullptr && strcasecmp(ext->sasl_mech, "GSSAPI") == 0;
}

std::optional<secret> given_password(const global_options &options, std::string &refused_hint)
{
	if (options.prompt_password && !options.password_file.empty())
		throw usage_error("-W and -y both give the password: choose one");
	if (options.prompt_password)
		return prompt_password("Enter LDAP Password: ");
	if (options.password_file.empty())
		return std::nullopt;
	password_file file = read_password_file(options.password_file);
	if (file.ends_in_newline)
		refused_hint = "; the password file " + options.password_file +
			       " ends in a newline, which is part of the password (as for "
			       "ldapsearch -y): remove it if it is not";
	return std::move(file.password);
}

bind_identity given_identity(const global_options &options)
{
	bind_identity identity;
	bool password_given = options.prompt_password || !options.password_file.empty();
	if (options.prompt_password && !options.password_file.empty())
		throw usage_error("-W and -y both give the password: choose one");
	if (!options.sasl_mech.empty()) {
		const bool gssapi = strcasecmp(options.sasl_mech.c_str(), "GSSAPI") == 0;
		const bool external = strcasecmp(options.sasl_mech.c_str(), "EXTERNAL") == 0;
		if (!gssapi && !external)
			throw usage_error("-Y " + options.sasl_mech +
					  ": the SASL mechanisms are GSSAPI (Kerberos) and, over a "
					  "local socket (-H ldapi://), EXTERNAL");
		if (options.simple_bind)
			throw usage_error("-x asks for a simple bind, -Y for a SASL bind: choose one");
		if (!options.binddn.empty() || password_given)
			throw usage_error("-Y " + options.sasl_mech +
					  " binds without a password, -D, -W and -y with one: choose "
					  "one");
		identity.gssapi = gssapi;
		identity.external = external;
		return identity;
	}
	if (options.binddn.empty()) {
		if (password_given)
			throw usage_error("-W and -y give the password of a bind DN: add -D BINDDN");
		return identity;
	}
	if (!password_given)
		throw usage_error("-D needs a password: add -W to type it or -y FILE to read it");
	identity.dn = options.binddn;
	identity.password = given_password(options, identity.refused_hint);
	return identity;
}

bind_identity update_identity(const global_options &options, const nsdb_target &nsdb)
{
	bind_identity identity = given_identity(options);
	if (identity.given())
		return identity;

	require_repository();
	const std::string host = settings_host(nsdb);
	if (stored_gssapi(host, nsdb.port)) {
		identity.gssapi = true;
		return identity;
	}
	owned_info info = stored_settings(host, nsdb.port);
	if (!info || info->binddn == nullptr || *info->binddn == '\0')
		return identity;
	if (info->bindpw == nullptr && isatty(STDIN_FILENO))
		info.reset(fedfs_zorb_lookup(host.c_str(), nsdb.port, 1));
	if (!info || info->binddn == nullptr)
		return identity;
	identity.dn = info->binddn;
	identity.stored = true;
	if (info->bindpw != nullptr && *info->bindpw != '\0')
		identity.password = secret::copy_of(info->bindpw);
	return identity;
}

} // namespace fedfs::tool
