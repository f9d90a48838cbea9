// SPDX-License-Identifier: MIT
#include "settings/stored_settings.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <syslog.h>

#include "platform/log.h"
#include "platform/repository_error.h"
#include "platform/repository_kept.h"
#include "settings/settings_failure.h"
#include "settings/settings_values.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

using platform::group_contents;

// Who reads a credential group: fedfs_zorb_lookup, for which a missing
// group or property is the call's failure, or a connection, which goes on
// without stored settings (its own line says when it cannot).
struct reader {
	std::string_view host;
	int port;
	bool connection;
};

// The words of a property in a failure told to the caller.
const char *field_words(const char *property)
{
	static constexpr struct {
		const char *property, *words;
	} fields[] = {{"binddn", "bind DN"},
		      {"bindpw", "bind password"},
		      {"sectype", "security type"},
		      {"certpath", "CA certificate file"},
		      {"nce", "NCE"}};
	for (const auto &f : fields)
		if (std::strcmp(f.property, property) == 0)
			return f.words;
	return property;
}

// The missing property's line (a missing group logs as a missing
// "binddn").
void log_missing(const reader &who, const char *property, const std::string &group,
		 bool group_missing = false)
{
	if (who.connection) {
		platform::log_passing(LOG_WARNING, "FedFS failed to find %s property in pg %s:%s\n",
				      property, group.c_str(), platform::last_error_text());
		return;
	}
	platform::log_message(LOG_WARNING, "FedFS failed to find %s property in pg %s:%s\n",
			      property, group.c_str(), platform::last_error_text());
	const std::string nsdb = std::string(who.host) + ":" + std::to_string(who.port);
	const std::string doing = "reading the stored settings of the NSDB " + nsdb;
	const std::string missing =
		group_missing ? "no settings are stored for the NSDB " + nsdb
			    : "the stored settings of the NSDB " + nsdb + " are incomplete: they hold no " +
				      field_words(property) + " value";
	describe_settings_failure(doing.c_str(), missing.c_str());
}

void log_loopback_missing()
{
	platform::log_passing(LOG_WARNING, "FedFS failed to find force_loopback property:%s\n",
			      platform::last_error_text());
}

// The first string value of a property of the group; nullptr, logged, when
// the property is missing or holds no string.
const std::string *credential_value(const reader &who, const group_contents &g,
				    const std::string &group, const char *name)
{
	const platform::property *prop = g.find(name);
	const std::string *value = prop != nullptr ? prop->first_string() : nullptr;
	if (value == nullptr)
		log_missing(who, name, group);
	return value;
}

char *copy_unless_unset(const std::string &v) { return is_unset(v) ? nullptr : dup_cstr(v); }

// The record of a credential group as read: the properties are taken in
// the order binddn, bindpw, sectype, certpath, nce, and the first one
// missing ends it.  A copy that cannot be made throws std::bad_alloc: a
// record with a field silently NULL would read as a setting not made.
read_result take_credentials(const reader &who, const group_contents *g,
			     const std::string &group, credential_record &out)
{
	if (!g) {
		platform::set_repository_error(platform::repository_error::not_found);
		log_missing(who, "binddn", group, true);
		return read_result::nothing_stored;
	}
	credential_record r;
	const std::string *binddn = credential_value(who, *g, group, "binddn");
	if (binddn == nullptr)
		return read_result::failed;
	r.binddn.reset(dup_cstr(*binddn));
	const std::string *bindpw = credential_value(who, *g, group, "bindpw");
	if (bindpw == nullptr)
		return read_result::failed;
	r.bindpw_unset = is_unset(*bindpw);
	r.bindpw.reset(copy_unless_unset(*bindpw));
	const std::string *sectype = credential_value(who, *g, group, "sectype");
	if (sectype == nullptr)
		return read_result::failed;
	r.sectype.reset(copy_unless_unset(*sectype));
	const std::string *certpath = credential_value(who, *g, group, "certpath");
	if (certpath == nullptr)
		return read_result::failed;
	r.certpath.reset(copy_unless_unset(*certpath));
	const std::string *nce = credential_value(who, *g, group, "nce");
	if (nce == nullptr)
		return read_result::failed;
	r.nce.reset(dup_cstr(*nce));
	out = std::move(r);
	return read_result::stored;
}

const std::string *stored_string(const group_contents &g, std::string_view name)
{
	const platform::property *prop = g.find(name);
	return prop != nullptr ? prop->first_string() : nullptr;
}

} // namespace

const group_contents *nsdb_group(std::span<const group_contents *const> read,
				 std::string_view host, int port)
{
	for (const group_contents *g : read) {
		if (g == nullptr)
			continue;
		const std::string *stored_host = stored_string(*g, "hostname");
		const std::string *stored_port = stored_string(*g, "port");
		if (holds_nsdb(stored_host, stored_port, host, port))
			return g;
		platform::log_passing(LOG_WARNING,
				      "FedFS: pg %s holds the settings of %s:%s, not "
				      "of %.*s:%d; they are not used\n",
				      g->name.c_str(),
				      stored_host != nullptr ? stored_host->c_str() : "",
				      stored_port != nullptr ? stored_port->c_str() : "",
				      static_cast<int>(host.size()), host.data(), port);
	}
	platform::set_repository_error(platform::repository_error::not_found);
	return nullptr;
}

read_result read_credentials(std::string_view host, int port, credential_record &out)
{
	const reader who{host, port, false};
	credential_group_names names = credential_groups_of(host, port);
	platform::groups_read groups;
	if (!platform::read_groups(platform::client_instance,
				   {names.primary, other_name(names.given, names.primary)},
				   groups)) {
		log_missing(who, "binddn", names.primary, true);
		return read_result::failed;
	}
	const group_contents *g = nsdb_group(groups.named(), host, port);
	return take_credentials(who, g, g != nullptr ? g->name : names.primary, out);
}

namespace {

// The groups a connection to host:port reads: the default group, the
// host's credential groups, and the local host's where the loopback flag
// may choose it and it is not one of those.
struct connection_groups {
	credential_group_names own;
	credential_group_names local;
	std::string_view own_given;
	std::string_view local_name;

	connection_groups(const char *host, int port)
		: own(credential_groups_of(host, port)),
		  local(credential_groups_of("localhost", port)),
		  own_given(other_name(own.given, own.primary)),
		  local_name(local.primary == own.primary ? std::string_view()
			     : local.primary == own_given ? std::string_view()
							  : std::string_view(local.primary))
	{
	}
	connection_groups(const connection_groups &) = delete;
	connection_groups &operator=(const connection_groups &) = delete;

	bool read(platform::groups_read &groups) const
	{
		return platform::read_groups(platform::client_instance,
					     {default_group, own.primary, own_given, local_name},
					     groups);
	}
};

void add_group(platform::keyed_hasher &h, const group_contents *g, settings_fingerprint &out)
{
	if (g == nullptr) {
		h.add(std::uint64_t{0});
		return;
	}
	h.add(std::uint64_t{1});
	h.add(g->name);
	h.add(static_cast<std::uint64_t>(g->properties.size()));
	for (const platform::property &p : g->properties) {
		h.add(p.name);
		h.add(static_cast<std::uint64_t>(p.kind));
		h.add(static_cast<std::uint64_t>(p.values.size()));
		for (const platform::property_value &v : p.values) {
			if (const auto *text = std::get_if<std::string>(&v)) {
				h.add(std::uint64_t{0});
				h.add(*text);
			} else {
				h.add(std::get<bool>(v) ? std::uint64_t{2} : std::uint64_t{1});
			}
		}
	}
	const std::string *mech = stored_string(*g, sasl_mech_property);
	const std::string *keytab = stored_string(*g, keytab_property);
	if (mech != nullptr && *mech == gssapi_mech && (keytab == nullptr || is_unset(*keytab)))
		out.caller_tickets = true;
	if (const platform::property *replicas = g->find(replicas_property))
		for (const platform::property_value &v : replicas->values)
			if (const auto *text = std::get_if<std::string>(&v); text && !is_unset(*text))
				out.replicated = true;
}

} // namespace

bool fingerprint_connection_settings(const char *host, int port,
				     const settings_fingerprint &last,
				     settings_fingerprint &out) noexcept
{
	try {
		const connection_groups names(host, port);
		platform::groups_read groups;
		if (!names.read(groups))
			return false;
		std::shared_ptr<const void> source = groups.source();
		if (source != nullptr && source == last.source) {
			out = last;
			return true;
		}
		platform::keyed_hasher h;
		settings_fingerprint made;
		for (const group_contents *g : groups.named())
			add_group(h, g, made);
		made.groups = h.finish();
		made.source = std::move(source);
		out = std::move(made);
		return true;
	} catch (const std::bad_alloc &) {
		platform::set_repository_error(platform::repository_error::no_memory);
		return false;
	}
}

read_result read_connection_settings(const char *host, int port,
				     connection_settings &out) noexcept
{
	try {
		const reader who{host, port, true};
		// The candidate groups are read with the flag, so whichever the
		// flag chooses comes from the same read.
		const connection_groups names(host, port);
		const credential_group_names &own = names.own;
		const credential_group_names &local = names.local;
		const std::string_view local_name = names.local_name;
		platform::groups_read groups;
		if (!names.read(groups)) {
			log_loopback_missing();
			log_missing(who, "binddn", own.primary, true);
			return read_result::failed;
		}
		std::optional<bool> flag;
		if (groups[0] == nullptr)
			platform::set_repository_error(platform::repository_error::not_found);
		else if (const platform::property *p = groups[0]->find("force_loopback"))
			flag = p->first_boolean();
		if (!flag)
			log_loopback_missing();
		out.loopback = flag.value_or(false);
		// The local group may be read under one of the host's names.
		const group_contents *chosen =
			out.loopback
				? nsdb_group(local_name.empty() ? groups.named().subspan(1, 2)
								: groups.named().subspan(3, 1),
					     "localhost", port)
				: nsdb_group(groups.named().subspan(1, 2), host, port);
		const std::string &name =
			chosen != nullptr ? chosen->name : out.loopback ? local.primary : own.primary;
		read_result result = take_credentials(who, chosen, name, out.credentials);
		if (result == read_result::stored && !take_extension(*chosen, out.extension)) {
			platform::log_passing(LOG_WARNING, "FedFS failed to read pg %s:%s\n",
					      name.c_str(), platform::last_error_text());
			out.credentials = {};
			return read_result::failed;
		}
		return result;
	} catch (const std::bad_alloc &) {
		// Never taken for a setting that is not there.
		platform::set_repository_error(platform::repository_error::no_memory);
		return read_result::failed;
	}
}

} // namespace fedfs::settings
