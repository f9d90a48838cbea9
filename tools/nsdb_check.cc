// SPDX-License-Identifier: MIT
#include "nsdb_check.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include <strings.h>

#include "args.h"
#include "connect_advice.h"
#include "repository_use.h"
#include "output.h"

namespace fedfs::tool {
namespace {

// The steps in the order they run for each server.  A new step (a Kerberos
// bind, say) is one more row here and one function.
const check_step steps[] = {
	{"name", "name resolution", check_name},
	{"reachable", "TCP connection", check_reachable},
	{"tls", "TLS", check_tls},
	{"kerberos", "Kerberos", check_kerberos},
	{"bind", "bind", check_bind},
	{"root_entry", "root entry", check_root_entry},
	{"schema", "FedFS schema", check_schema},
	{"nces", "NCEs", check_nces},
	{"anonymous_read", "anonymous read", check_anonymous_read},
	{"bound_read", "bound read", check_bound_read},
	{"write", "trial write", check_write},
	{"limits", "server limits", check_limits},
	{"paged_results", "paged results", check_paged_results},
	{"index", "fedfsFsnUuid index", check_index},
};

// A server serves FedFS clients when none of these failed: it answers, its
// TLS and bind work, and it holds the schema and the NCEs.
bool serving_step(const std::string &name)
{
	for (const char *s : {"name", "reachable", "tls", "kerberos", "bind", "root_entry", "schema",
			      "nces"})
		if (name == s)
			return true;
	return false;
}

// The library's connect limit, the time a server may take to answer when
// --timeout gives none.
constexpr double default_answer_limit = 5.0;

// FEDFS_NSDB_SERVER set for the life of the object, to the one server the
// library's next connection goes to.
class chosen_server {
public:
	explicit chosen_server(const std::string &server)
	{
		if (setenv("FEDFS_NSDB_SERVER", server.c_str(), 1) != 0)
			throw std::bad_alloc();
	}
	~chosen_server() { unsetenv("FEDFS_NSDB_SERVER"); }
	chosen_server(const chosen_server &) = delete;
	chosen_server &operator=(const chosen_server &) = delete;
};

// "HOST", "HOST:PORT", "[IPV6]", "[IPV6]:PORT" or an IPv6 address alone, as
// the library reads a stored replica; the NSDB's port where none is given.
check_server replica_server(const std::string &text, int default_port)
{
	check_server s;
	s.own = false;
	if (text.find('[') == std::string::npos &&
	    text.find(':') != text.rfind(':')) { // an IPv6 address alone
		s.host = "[" + text + "]";
		s.port = default_port;
		return s;
	}
	nsdb_address address = parse_nsdb_address(text, "the stored replica " + text);
	s.host = address.host;
	s.port = address.port != 0 ? address.port : default_port;
	return s;
}

// The servers the library tries for the NSDB: its own host, then each
// stored replica (none under the loopback flag); replicas it cannot read
// are in unreadable.
std::vector<check_server> servers_of(const check_context &c, const nsdb_ext_info_t *ext,
				     std::vector<std::string> &unreadable)
{
	std::vector<check_server> servers;
	check_server own;
	own.host = c.host.find(':') != std::string::npos && c.host.front() != '['
			   ? "[" + c.host + "]"
			   : c.host;
	own.port = c.nsdb.port;
	servers.push_back(own);
	if (ext == nullptr || ext->replicas == nullptr || c.host != c.nsdb.host)
		return servers;
	for (char **r = ext->replicas; *r != nullptr; ++r) {
		try {
			servers.push_back(replica_server(*r, c.nsdb.port));
		} catch (const usage_error &) {
			unreadable.emplace_back(*r);
		}
	}
	return servers;
}

json step_json(const check_step &step, const step_result &r)
{
	return {{"step", step.name},
		{"title", step.title},
		{"outcome", r.outcome},
		{"detail", r.detail},
		{"advice", r.advice.empty() ? json(nullptr) : json(r.advice)}};
}

std::string step_line(const char *title, const step_result &r)
{
	std::string line = (r.outcome == "failed" ? "FAILED " : r.outcome == "ok" ? "ok     "
										   : "skipped") +
			   std::string(" ") + title + ": " + escaped(r.detail);
	if (!r.advice.empty())
		line += " -- " + escaped(r.advice);
	return line;
}

// What one server's steps came to.
struct server_outcome {
	json steps = json::array();
	int failed = 0;
	bool serves = true;
	std::string why_not; // the first serving step that failed, for the summary
};

server_outcome run_steps(check_context &c, bool several)
{
	server_outcome out;
	if (several && !c.options.json)
		print_line("server " + c.checked.text() +
			   (c.checked.own ? " (the NSDB's own host)" : " (a stored replica)"));
	for (const check_step &step : steps) {
		step_result r;
		try {
			r = step.run(c);
		} catch (const usage_error &) {
			throw;
		} catch (const operation_failed &e) {
			r = step_failed(e.what(), {});
		}
		if (r.outcome == "failed") {
			++out.failed;
			if (serving_step(step.name) && out.serves) {
				out.serves = false;
				out.why_not = std::string(step.title) + " failed";
			}
		}
		if (c.options.json) {
			out.steps.push_back(step_json(step, r));
			continue;
		}
		print_line((several ? "  " : "") + step_line(step.title, r));
		std::fflush(stdout);
	}
	if (!c.bound && out.serves) {
		out.serves = false;
		out.why_not = "no session could be opened";
	}
	return out;
}

} // namespace

std::string listed(const std::vector<std::string> &texts, const char *between)
{
	std::string all;
	for (const auto &t : texts)
		all += (all.empty() ? "" : between) + t;
	return all;
}

std::string failure_text(const kept_session &session, const std::string &what, int rc)
{
	// fail never returns, so its text can only be had by catching what it throws. Memory
	// exhaustion comes as std::bad_alloc and passes on to the caller.
	try {
		session.fail(what, rc);
	} catch (const ldap_failure &e) {
		return e.what();
	}
}

step_result step_ok(std::string detail)
{
	return {"ok", std::move(detail), {}};
}

step_result step_failed(std::string detail, std::string advice)
{
	return {"failed", std::move(detail), std::move(advice)};
}

step_result step_skipped(std::string why)
{
	return {"skipped", std::move(why), {}};
}

bool check_context::tls_stored() const
{
	// No stored settings, or settings without a security type, count as no TLS.
	return settings && settings->sectype != nullptr && sectype_to_int(settings->sectype) == 1;
}

double check_context::time_limit() const
{
	return options.timeout > 0 ? options.timeout : default_answer_limit;
}

std::shared_ptr<kept_session> open_on_server(const check_context &c,
					     const bind_identity &identity)
{
	// A local socket is one server already.
	if (c.local)
		return std::make_shared<kept_session>(c.nsdb, identity, 0);
	chosen_server only(c.checked.text());
	// The limits are those of each operation (set for the process in
	// check_nsdb), so the session takes no command-wide deadline.
	return std::make_shared<kept_session>(c.nsdb, identity, 0);
}

void check_nsdb(const global_options &options, const check_request &request)
{
	advise_within_check();
	const nsdb_target nsdb = choose_nsdb(options);
	// A local socket (-H ldapi:// -Y EXTERNAL) has no settings and no
	// replicas.
	const bool local = nsdb.scheme == ldap_scheme::ldapi;
	const std::string host = local ? nsdb.host : settings_host(nsdb);
	owned_ext_info ext;
	if (!local) {
		nsdb_ext_info_t *raw = nullptr;
		if (fedfs_zorb_ext_lookup(host.c_str(), nsdb.port, &raw) == 0)
			ext.reset(raw);
	}
	// Who the bind steps bind as, asked before the first step prints: -W
	// (or a stored DN without a password) prompts now, once for every
	// server.
	const auto identity = std::make_shared<const bind_identity>(update_identity(options, nsdb));
	if (options.timeout > 0) {
		// Each connection, bind and search of the check waits at most
		// --timeout.
		struct timeval limit{static_cast<time_t>(options.timeout),
				     static_cast<suseconds_t>(
					     (options.timeout - static_cast<double>(static_cast<time_t>(
								      options.timeout))) *
					     1e6)};
		(void)ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &limit);
		(void)ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &limit);
	}

	std::vector<check_context> contexts;
	std::vector<std::string> unreadable;
	{
		check_context first{options, request, nsdb, host};
		const std::vector<check_server> servers = servers_of(first, ext.get(), unreadable);
		contexts.reserve(servers.size());
		for (const check_server &server : servers) {
			check_context &c = contexts.emplace_back(check_context{options, request, nsdb, host});
			c.checked = server;
			c.local = local;
			if (!local)
				c.settings = stored_settings(c.host, c.nsdb.port);
			c.identity = identity;
			if (ext) {
				c.kerberos_stored = ext->sasl_mech != nullptr &&
						    strcasecmp(ext->sasl_mech, "GSSAPI") == 0;
				c.keytab = ext->keytab != nullptr ? ext->keytab : "";
				c.principal = ext->principal != nullptr ? ext->principal : "";
			}
			c.kerberos = c.kerberos_stored ||
				     strcasecmp(options.sasl_mech.c_str(), "GSSAPI") == 0;
		}
	}
	reach_servers(contexts);

	const bool several = contexts.size() > 1 || !unreadable.empty();
	int failed = 0;
	json servers_json = json::array();
	std::vector<std::string> serving, not_serving;
	json own_steps;
	for (check_context &c : contexts) {
		server_outcome o = run_steps(c, several);
		failed += o.failed;
		(o.serves ? serving : not_serving)
			.push_back(o.serves ? c.checked.text() : c.checked.text() + " (" + o.why_not + ")");
		if (c.checked.own)
			own_steps = o.steps;
		servers_json.push_back({{"server", c.checked.text()},
					{"own_host", c.checked.own},
					{"serves", o.serves},
					{"steps", o.steps}});
	}
	for (const std::string &r : unreadable) {
		++failed;
		not_serving.push_back(r + " (not HOST[:PORT])");
		const step_result bad = step_failed(
			"the stored replica \"" + r + "\" is not HOST[:PORT]: the library never tries it",
			"store the replicas again: fedfs --nsdb " + nsdb.text() +
				" settings store --replica HOST[:PORT] ...");
		if (options.json)
			servers_json.push_back({{"server", r},
						{"own_host", false},
						{"serves", false},
						{"steps", json::array({step_json(steps[0], bad)})}});
		else
			print_line("server " + escaped(r) + " (a stored replica)\n  " +
				   step_line(steps[0].title, bad));
	}

	step_result agreement = step_skipped("the NSDB has one server");
	if (contexts.size() > 1)
		agreement = check_agreement(contexts);
	if (agreement.outcome == "failed")
		++failed;
	const check_step agreement_step{"replication", "replication", nullptr};
	std::string summary;
	if (several) {
		if (not_serving.empty())
			summary = "every server serves: " + listed(serving);
		else if (serving.empty())
			summary = "no server serves: " + listed(not_serving, "; ");
		else
			summary = listed(serving) + (serving.size() == 1 ? " serves" : " serve") +
				  "; not " + listed(not_serving, "; not ");
	}
	if (options.json) {
		const check_context &own = contexts.front();
		json doc = own.anonymous ? own.anonymous->head()
			   : own.bound   ? own.bound->head()
					 : json{{"nsdb", own.nsdb.text()}};
		doc["passed"] = failed == 0;
		doc["steps"] = own_steps;
		doc["servers"] = servers_json;
		doc["serving"] = json::array();
		for (const check_context &c : contexts)
			for (const std::string &s : serving)
				if (s == c.checked.text())
					doc["serving"].push_back(s);
		doc["replication"] = step_json(agreement_step, agreement);
		print_json(doc);
	} else if (several) {
		print_line(step_line(agreement_step.title, agreement));
		print_line("summary: " + summary);
	}
	if (failed > 0)
		throw operation_failed("the check of the NSDB " + nsdb.text() + " failed at " +
				       std::to_string(failed) + (failed == 1 ? " step" : " steps") +
				       (several ? "; " + summary : std::string()));
}

} // namespace fedfs::tool
