// The NSDB a subcommand talks to, the identity it binds with, and the kept
// session of --timeout (or -D on a query): everything the NSDB subcommands
// share.
#pragma once

#include <optional>
#include <string>

#include <sys/time.h>

#include <fedfs.h>

#include "password.h"
#include "tool.h"

namespace fedfs::tool {

struct nsdb_target {
	std::string host;
	int port = 0;
	std::string text() const { return host + ":" + std::to_string(port); }
};

// --nsdb HOST[:PORT], else the default NSDB of the settings (or of
// FEDFS_NSDB_HOST and FEDFS_NSDB_PORT); a missing port is the default port.
nsdb_target choose_nsdb(const global_options &options);

// The DN and password to bind with.
struct bind_identity {
	std::string dn;
	std::optional<secret> password;
	bool given() const { return !dn.empty(); }
	const char *dn_or_null() const { return dn.empty() ? nullptr : dn.c_str(); }
	const char *password_or_null() const
	{
		return password ? password->c_str() : nullptr;
	}
};

// -D with -W or -y; an empty identity when none was given.  -D without a
// password, or a password without -D, is a usage_error.
bind_identity given_identity(const global_options &options);

// For updates: the given identity, else the bind DN and password stored in
// the settings of the NSDB (the password asked for on the terminal when
// the settings hold none and standard input is one).
bind_identity update_identity(const global_options &options, const nsdb_target &nsdb);

// "LDAP error text (code N)".
std::string ldap_reason(int code);

// A bound session of its own, closed when it goes, with the --timeout limit
// (timeout_seconds above 0) for the operations made on it.
class kept_session {
public:
	kept_session(const nsdb_target &nsdb, const bind_identity &identity,
		     double timeout_seconds);
	~kept_session();
	kept_session(const kept_session &) = delete;
	kept_session &operator=(const kept_session &) = delete;

	LDAP *get() const { return ld_; }
	// The time limit, or none (both fields -1).
	const struct timeval *timeout() const { return &timeout_; }

private:
	LDAP *ld_ = nullptr;
	struct timeval timeout_;
};

// Queries run on a kept session when a time limit or a bind identity is
// asked for; otherwise through the entry points that open their own.
bool wants_kept_session(const global_options &options);

// The NCEs an NSDB publishes, released with free_nces when it goes.
struct nce_list {
	nce_list() = default;
	~nce_list();
	nce_list(const nce_list &) = delete;
	nce_list &operator=(const nce_list &) = delete;
	int count = 0;
	nce_entry **entries = nullptr;
};

// Lists them through list_nces, or list_nces_ext on the session when one
// is given.
void list_nsdb_nces(const nsdb_target &nsdb, const kept_session *session, nce_list &out);

class library_log;

// "cannot connect to the NSDB HOST:PORT" with the reason the library
// logged: what a failed entry point that opens its own session means.
// What a failed TLS connection most likely means and what to do, from the
// library's log lines ("" when it was no TLS failure).
std::string tls_advice(const nsdb_target &nsdb, const library_log &log);

std::string no_connection(const nsdb_target &nsdb, const library_log &log);

// The host under which the settings of the NSDB are stored for the
// connections the library makes: "localhost" while the loopback flag is set.
std::string settings_host(const nsdb_target &nsdb);

// The NCE the subcommand works below when --nce (or --base) names none:
// the first NCE the NSDB publishes, else the NCE stored in its settings.
// Neither is a failure that names option as the way out.
std::string default_nce(const nsdb_target &nsdb, const kept_session *session,
			const char *option);

} // namespace fedfs::tool
