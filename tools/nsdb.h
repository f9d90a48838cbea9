// SPDX-License-Identifier: MIT
// The NSDB a subcommand talks to, the identity it binds with, and the
// session kept for the command: everything the NSDB subcommands share.
// Every NSDB operation runs on that session through the _ext functions, so
// a failure can name the LDAP result and the server's diagnostic text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/time.h>

#include <fedfs.h>

#include "library_log.h"
#include "output.h"
#include "password.h"
#include "tool.h"

namespace fedfs::tool {

inline constexpr int ldap_default_port = 389;

struct nsdb_target {
	std::string host;
	int port = 0;
	std::string text() const { return host + ":" + std::to_string(port); }
};

// The default NSDB: FEDFS_NSDB_HOST (with FEDFS_NSDB_PORT, else 389), else
// the stored one (FEDFS_NSDB_PORT, else its stored port), else
// localhost:389.  A settings repository that cannot be read when it is
// needed is an operation_failed with its reason.
nsdb_target default_nsdb();

// --nsdb HOST[:PORT], else the default NSDB.  A host without a port means
// 389, or the default NSDB's port when it is the default NSDB's host.
nsdb_target choose_nsdb(const global_options &options);

// Fails with the repository's reason when the settings repository cannot
// be used, rather than letting its readers fall back to defaults.
void require_repository();

// The DN and password to bind with.
struct bind_identity {
	std::string dn;
	std::optional<secret> password;
	// Said when the NSDB refuses the password (a -y file ending in a
	// newline, which is part of the password).
	std::string refused_hint;
	// -Y GSSAPI, or GSSAPI stored for the NSDB: a Kerberos bind, with no
	// DN or password.
	bool gssapi = false;
	bool given() const { return !dn.empty() || gssapi; }
	const char *dn_or_null() const { return dn.empty() ? nullptr : dn.c_str(); }
	const char *password_or_null() const
	{
		return password ? password->c_str() : nullptr;
	}
};

// The password of -W or -y; none when neither was given.
std::optional<secret> given_password(const global_options &options, std::string &refused_hint);

// -D with -W or -y, or -Y GSSAPI; an empty identity when none was given.
// -D without a password, a password without -D, -Y with either, or -Y with
// another mechanism is a usage_error.
bind_identity given_identity(const global_options &options);

// For updates: the given identity, else a Kerberos bind for an NSDB whose
// settings name GSSAPI, else the bind DN and
// password stored in the settings of the NSDB (the password asked for on
// the terminal when the settings hold none and standard input is one).
bind_identity update_identity(const global_options &options, const nsdb_target &nsdb);

// "LDAP error text (code N)".
std::string ldap_reason(int code);

// The host under which the settings of the NSDB are stored for the
// connections the library makes: "localhost" while the loopback flag is set.
std::string settings_host(const nsdb_target &nsdb);

// A session that could not be opened; tls_problem tells what a failed TLS
// connection most likely means ("" when it was no TLS failure).
struct connect_failure : ldap_failure {
	connect_failure(const std::string &message, int result, std::string tls)
		: ldap_failure(message, result, std::string()), tls_problem(std::move(tls))
	{
	}
	std::string tls_problem;
};

// The bound session of the command, closed when it goes, with the --timeout
// limit (timeout_seconds above 0) for the operations made on it.
class kept_session {
public:
	kept_session(const nsdb_target &nsdb, const bind_identity &identity,
		     double timeout_seconds);
	~kept_session();
	kept_session(const kept_session &) = delete;
	kept_session &operator=(const kept_session &) = delete;

	LDAP *get() const { return ld_; }
	// The time limit for the library's _ext functions, or none (both
	// fields -1).
	const struct timeval *timeout() const { return &timeout_; }
	// The same for a libldap search: NULL when there is none.
	const struct timeval *search_timeout() const;

	// The NSDB that answers, as text: with the loopback flag on, localhost
	// and the NSDB asked for.
	const std::string &where() const { return where_; }
	// {"nsdb": "HOST:PORT"} and, with the loopback flag on,
	// "loopback_for": the NSDB asked for; the head of every JSON document.
	json head() const;

	// An ldap_failure for the operation what: the LDAP result, the
	// server's diagnostic text, then hint.  Memory exhaustion is
	// std::bad_alloc.
	[[noreturn]] void fail(const std::string &what, int rc, const std::string &hint = "") const;

	// Whether the entry dn exists (a base search); other failures fail.
	bool entry_exists(const std::string &dn, const std::string &what) const;

	// Whether an FSN entry with the UUID lies below one of the NCEs.
	bool fsn_exists(const std::string &fsnuuid) const;

	// The NCE to work below when --nce (or --base) names none: the first
	// NCE the NSDB publishes, else the NCE stored in its settings.  Neither
	// is a failure that names option as the way out.
	std::string default_nce(const char *option) const;

private:
	nsdb_target nsdb_;
	LDAP *ld_ = nullptr;
	struct timeval timeout_;
	std::string where_;
	// The server that answered, HOST:PORT: a replica after a failover.
	std::string server_;
	bool redirected_ = false;
};

// Runs one library call with its log lines collected (a failure's message
// names the reason instead); reason, when given, gets the last line that
// begins with prefix.
template <class Call>
int collecting_log(Call &&call, std::string *reason = nullptr, std::string_view prefix = "")
{
	library_log log;
	int rc = call();
	log.stop();
	if (reason != nullptr)
		*reason = log.reason(prefix, true);
	return rc;
}

// What a failed TLS connection most likely means and what to do, from the
// library's log lines ("" when it was no TLS failure).
std::string tls_advice(const nsdb_target &nsdb, const library_log &log);

// The NCEs an NSDB publishes, released with free_nces when it goes.
struct nce_list {
	nce_list() = default;
	~nce_list();
	nce_list(const nce_list &) = delete;
	nce_list &operator=(const nce_list &) = delete;
	int count = 0;
	nce_entry **entries = nullptr;
};

// Lists them through list_nces_ext on the session; NCEs that came before a
// naming context failed still count.  A published value that discovery
// cannot read (see misspelled_nce) is a failure that names it.
void list_nsdb_nces(const kept_session &session, nce_list &out);

// Discovery finds the naming context inside a fedfsNceDN value by its text
// as the root entry spells it, and gives up (LDAP_NO_MEMORY) on a value
// that spells it otherwise ("ou=fedfs,O=EXAMPLE" below "o=example").  The
// first such value, told as the reason of a failure, or "" for none.
std::string misspelled_nce(const kept_session &session);

} // namespace fedfs::tool
