// SPDX-License-Identifier: MIT
// fedfs nsdb check: tells step by step whether each server of an NSDB (its
// own host and every stored replica) serves FedFS clients (reachable, TLS,
// bind, naming contexts, schema, NCEs, reads, a trial write, limits, paged
// results, index), whether the servers of a replicated NSDB agree, and
// what to do where they do not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ldap_entries.h"
#include "nsdb.h"
#include "owned.h"
#include "tool.h"

namespace fedfs::tool {

struct check_request {
	bool write = false; // --write: a trial FSN and FSL added and deleted
};

void check_nsdb(const global_options &options, const check_request &request);

// One server of the NSDB, as the library tries it.
struct check_server {
	std::string host;        // as written: an IPv6 address in brackets
	int port = 0;
	bool own = true;         // the NSDB's own host, else a stored replica
	std::string text() const { return host + ":" + std::to_string(port); }
};

// The outcome of one step: ok, failed (with what to do) or skipped (it
// could not run, or was not asked for).
struct step_result {
	std::string outcome; // "ok", "failed", "skipped"
	std::string detail;  // what the step found
	std::string advice;  // what to do; "" unless failed
};

// What the steps learn about one server and hand on to the steps after
// them.
struct check_context {
	const global_options &options;
	check_request request;
	nsdb_target nsdb;        // as asked for
	std::string host;        // the NSDB's host as connected to: localhost with the loopback flag
	bool local = false;      // a local socket (-H ldapi://, -Y EXTERNAL); host is its path
	check_server checked;    // the server checked
	// The first two steps, taken for every server at once beforehand, so
	// that hung servers cost one wait together.
	step_result name_result, reachable_result;
	// Who the bind step binds as (update_identity), the same for every
	// server.
	std::shared_ptr<const bind_identity> identity;
	owned_info settings;     // the NSDB's stored settings, or none
	std::vector<std::string> addresses; // what host resolves to
	bool reachable = false;  // one of them answered a request
	// The session of the bind step (given or stored DN, else anonymous)
	// and an anonymous one; either is empty when it could not be opened.
	std::shared_ptr<kept_session> bound;
	std::shared_ptr<kept_session> anonymous;
	std::string anonymous_error; // why the anonymous session could not be opened
	std::string anonymous_advice; // and what to do about it
	bool anonymous_refused = false; // the server refused the anonymous bind itself
	std::string bound_as;    // the who-am-I answer of the bound session
	ldap_entry root;         // the root entry, once read
	bool root_read = false;
	struct nce { std::string dn, context; };
	std::vector<nce> nces;   // the NCEs published and present
	std::string server;      // "OpenLDAP", "389 Directory Server" or ""
	// Kerberos: the stored settings name GSSAPI (every session the library
	// opens to the NSDB is then Kerberos-bound, none anonymous), or -Y
	// GSSAPI asks for it; the stored keytab and principal ("" for none).
	bool kerberos_stored = false;
	bool kerberos = false;
	std::string keytab, principal;
	std::string kerberos_error; // why the Kerberos-bound session could not be opened
	std::string kerberos_tls_problem;

	bool tls_stored() const;
	// Seconds a server may take to answer: --timeout, else the library's
	// connect limit.
	double time_limit() const;
};

// A session of the library to the context's server alone, with the NSDB's
// settings (FEDFS_NSDB_SERVER chooses it), and the limits of --timeout for
// each of its operations, not for the whole command: a hung server is
// reported, and the others are checked still.
std::shared_ptr<kept_session> open_on_server(const check_context &c,
					     const bind_identity &identity);

// The texts one after another, between each two the separator.
std::string listed(const std::vector<std::string> &texts, const char *between = ", ");

// The who-am-I answer on the session ("anonymous" for none), "" when the
// server gives none.
std::string whoami(const kept_session &session);

// The message of the failure session.fail would throw.
std::string failure_text(const kept_session &session, const std::string &what, int rc);

step_result step_ok(std::string detail);
step_result step_failed(std::string detail, std::string advice);
step_result step_skipped(std::string why);

// One step: its JSON name, the title of its line, and what it does.  The
// steps run in order; each skips itself when a step before it did not get
// what it needs.
struct check_step {
	const char *name;
	const char *title;
	step_result (*run)(check_context &);
};

// The name of each server resolved and an LDAP request sent to each of its
// addresses, all at once: the results of the first two steps.
void reach_servers(std::vector<check_context> &servers);

// The connection: name resolution, reachability, TLS, Kerberos, bind.
step_result check_name(check_context &c);
step_result check_reachable(check_context &c);
step_result check_tls(check_context &c);
step_result check_kerberos(check_context &c);
step_result check_bind(check_context &c);
// The directory: root entry, schema, NCEs, reads, the trial write.
step_result check_root_entry(check_context &c);
step_result check_schema(check_context &c);
step_result check_nces(check_context &c);
step_result check_anonymous_read(check_context &c);
step_result check_bound_read(check_context &c);
step_result check_write(check_context &c);
// The server's configuration: limits, paged results, index.
step_result check_limits(check_context &c);
step_result check_paged_results(check_context &c);
step_result check_index(check_context &c);

// Whether the servers that serve agree: the contextCSN of each naming
// context that holds an NCE, equal on all, or how far each lags.
step_result check_agreement(std::vector<check_context> &servers);

} // namespace fedfs::tool
