// SPDX-License-Identifier: MIT
#include "nsdb_check.h"

#include <cstdio>
#include <new>

#include <strings.h>

#include "connect_advice.h"
#include "output.h"

namespace fedfs::tool {
namespace {

// The steps in the order they run.  A new step (a Kerberos bind, say) is
// one more row here and one function.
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

} // namespace

std::string failure_text(const kept_session &session, const std::string &what, int rc)
{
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
	return settings && settings->sectype != nullptr && sectype_to_int(settings->sectype) == 1;
}

double check_context::time_limit() const
{
	return options.timeout > 0 ? options.timeout : 10.0;
}

void check_nsdb(const global_options &options, const check_request &request)
{
	advise_within_check();
	check_context c{options, request, choose_nsdb(options)};
	c.local = c.nsdb.scheme == ldap_scheme::ldapi;
	c.host = c.local ? c.nsdb.host : settings_host(c.nsdb);
	if (!c.local) {
		c.settings = stored_settings(c.host, c.nsdb.port);
		nsdb_ext_info_t *ext = nullptr;
		if (fedfs_zorb_ext_lookup(c.host.c_str(), c.nsdb.port, &ext) == 0) {
			owned_ext_info owned(ext);
			c.kerberos_stored = ext->sasl_mech != nullptr &&
					    strcasecmp(ext->sasl_mech, "GSSAPI") == 0;
			c.keytab = ext->keytab != nullptr ? ext->keytab : "";
			c.principal = ext->principal != nullptr ? ext->principal : "";
		}
	}
	c.kerberos = c.kerberos_stored || strcasecmp(options.sasl_mech.c_str(), "GSSAPI") == 0;
	// Who the bind step binds as, asked before the first step prints: -W
	// (or a stored DN without a password) prompts now.
	c.identity = update_identity(options, c.nsdb);

	json list = json::array();
	int failed = 0;
	for (const check_step &step : steps) {
		step_result r;
		try {
			r = step.run(c);
		} catch (const usage_error &) {
			throw;
		} catch (const operation_failed &e) {
			r = step_failed(e.what(), {});
		}
		if (r.outcome == "failed")
			++failed;
		if (options.json) {
			list.push_back({{"step", step.name},
					{"title", step.title},
					{"outcome", r.outcome},
					{"detail", r.detail},
					{"advice", r.advice.empty() ? json(nullptr) : json(r.advice)}});
			continue;
		}
		std::string line = (r.outcome == "failed" ? "FAILED " : r.outcome == "ok" ? "ok     "
											   : "skipped") +
				   std::string(" ") + step.title + ": " + escaped(r.detail);
		if (!r.advice.empty())
			line += " -- " + escaped(r.advice);
		print_line(line);
		std::fflush(stdout);
	}
	if (options.json) {
		json doc = c.anonymous ? c.anonymous->head() : c.bound ? c.bound->head()
								   : json{{"nsdb", c.nsdb.text()}};
		doc["passed"] = failed == 0;
		doc["steps"] = list;
		print_json(doc);
	}
	if (failed > 0)
		throw operation_failed("the check of the NSDB " + c.nsdb.text() + " failed at " +
				       std::to_string(failed) + (failed == 1 ? " step" : " steps"));
}

} // namespace fedfs::tool
