// SPDX-License-Identifier: MIT
// The step of fedfs nsdb check that compares the servers of a replicated
// NSDB: the contextCSN of each naming context that holds an NCE (the state
// of replication OpenLDAP's syncprov keeps on the context's entry, one
// value per server that wrote there), equal on every server that serves,
// or how far each lags behind the newest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "ldap_dn.h"
#include "nsdb_check.h"
#include "output.h"

namespace fedfs::tool {
namespace {

// How long the step waits for servers that differ to agree: a write made
// just before the check takes a moment to reach the others.
constexpr auto settle_time = std::chrono::seconds(1);
constexpr auto settle_step = std::chrono::milliseconds(100);

// A change sequence number, "YYYYmmddHHMMSS.ffffffZ#count#sid#mod": the
// time of the newest change a server wrote, by its server ID.
struct csn {
	std::string text;
	std::string sid;
	double seconds = 0; // since the epoch; 0 when the time cannot be read
};

csn parse_csn(const std::string &text)
{
	csn c{text, "", 0};
	const size_t first = text.find('#');
	const size_t second = first == std::string::npos ? first : text.find('#', first + 1);
	const size_t third = second == std::string::npos ? second : text.find('#', second + 1);
	if (third != std::string::npos)
		c.sid = text.substr(second + 1, third - second - 1);
	struct tm tm{};
	unsigned long micro = 0;
	if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d.%6luZ", &tm.tm_year, &tm.tm_mon,
			&tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micro) == 7) {
		tm.tm_year -= 1900;
		tm.tm_mon -= 1;
		c.seconds = static_cast<double>(timegm(&tm)) + static_cast<double>(micro) / 1e6;
	}
	return c;
}

// contextCSN values of one naming context on one server, by server ID.
using csn_set = std::map<std::string, csn>;

// For each naming context, each serving server's values ("" failure text in
// errors where it could not be read).
struct reading {
	std::map<std::string, std::map<std::string, csn_set>> by_context; // context -> server -> values
	std::vector<std::string> errors;
	bool any = false; // some server showed a contextCSN
};

reading read_all(std::vector<check_context *> &serving, const std::vector<std::string> &contexts)
{
	reading r;
	for (check_context *c : serving) {
		for (const std::string &context : contexts) {
			ldap_entry entry;
			int rc = read_entry(c->bound->get(), context, {"contextCSN"},
					    c->bound->search_timeout(), entry);
			if (rc != LDAP_SUCCESS) {
				r.errors.push_back(c->checked.text() + ": " +
						   failure_text(*c->bound, "reading the contextCSN of " +
									   context,
								rc));
				continue;
			}
			csn_set &values = r.by_context[context][c->checked.text()];
			for (const std::string &v : entry["contextCSN"]) {
				csn parsed = parse_csn(v);
				values[parsed.sid] = parsed;
				r.any = true;
			}
		}
	}
	return r;
}

bool same_values(const csn_set &a, const csn_set &b)
{
	if (a.size() != b.size())
		return false;
	for (const auto &[sid, value] : a) {
		auto other = b.find(sid);
		if (other == b.end() || other->second.text != value.text)
			return false;
	}
	return true;
}

bool agree(const reading &r)
{
	for (const auto &[context, servers] : r.by_context)
		for (const auto &[server, values] : servers)
			if (!same_values(values, servers.begin()->second))
				return false;
	return true;
}

std::string seconds_text(double s)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.3f", s);
	return text;
}

// How far each server of one context is behind the newest values: "" for
// one that is not.
std::string lag_of(const std::string &context, const std::map<std::string, csn_set> &servers)
{
	csn_set newest;
	std::map<std::string, std::string> holder; // sid -> the server with the newest value
	for (const auto &[server, values] : servers)
		for (const auto &[sid, value] : values)
			if (!newest.contains(sid) || value.text > newest[sid].text) {
				newest[sid] = value;
				holder[sid] = server;
			}
	std::string lags;
	for (const auto &[server, values] : servers) {
		double behind = 0;
		std::string worst;
		for (const auto &[sid, value] : newest) {
			auto mine = values.find(sid);
			if (mine == values.end()) {
				worst = "has no change of server ID " + sid + " that " + holder[sid] +
					" has (contextCSN " + value.text + ")";
				behind = -1;
				break;
			}
			if (mine->second.text == value.text)
				continue;
			const double d = value.seconds - mine->second.seconds;
			if (d >= behind) {
				behind = d;
				worst = "lags " + holder[sid] + " by " + seconds_text(d) +
					" s of changes (its contextCSN of server ID " + sid + " is " +
					mine->second.text + ", against " + value.text + ")";
			}
		}
		if (!worst.empty())
			lags += (lags.empty() ? "" : "; ") + context + ": " + server + " " + worst;
	}
	return lags;
}

} // namespace

step_result check_agreement(std::vector<check_context> &servers)
{
	std::vector<check_context *> serving;
	std::vector<std::string> left_out;
	for (check_context &c : servers)
		if (c.bound && c.root_read && !c.nces.empty())
			serving.push_back(&c);
		else
			left_out.push_back(c.checked.text());
	if (serving.size() < 2)
		return step_skipped("fewer than two servers serve: nothing to compare");
	// The naming contexts that hold an NCE on the first server that serves.
	std::vector<std::string> contexts;
	for (const auto &nce : serving.front()->nces)
		if (!nce.context.empty() &&
		    std::find(contexts.begin(), contexts.end(), nce.context) == contexts.end())
			contexts.push_back(nce.context);
	if (contexts.empty())
		return step_skipped("no naming context that holds an NCE to compare");

	reading r = read_all(serving, contexts);
	for (auto end = std::chrono::steady_clock::now() + settle_time;
	     r.errors.empty() && r.any && !agree(r) && std::chrono::steady_clock::now() < end;) {
		std::this_thread::sleep_for(settle_step);
		r = read_all(serving, contexts);
	}
	const std::string compared =
		left_out.empty() ? std::string()
				 : std::string(" (not compared, as ") +
					   (left_out.size() == 1 ? "it does" : "they do") +
					   " not serve: " + listed(left_out) + ")";
	if (!r.errors.empty()) {
		return step_failed(listed(r.errors, "; "), "let the check read the naming context's entry and its "
					"operational attributes (contextCSN) on every server");
	}
	if (!r.any)
		return step_skipped("the servers show no contextCSN on " + contexts.front() +
				    " (OpenLDAP's syncprov keeps it; other servers keep the state of "
				    "replication elsewhere): compare their entries by hand" + compared);
	std::string lags;
	for (const auto &[context, by_server] : r.by_context) {
		const std::string l = lag_of(context, by_server);
		lags += (lags.empty() || l.empty() ? "" : "; ") + l;
	}
	if (!lags.empty())
		return step_failed(lags + compared,
				   "a server that lags does not receive the others' changes: look in "
				   "its log for its syncrepl consumer, see that it reaches the other "
				   "servers as its providers, and that every server has its own "
				   "serverID");
	std::vector<std::string> names;
	for (const check_context *c : serving)
		names.push_back(c->checked.text());
	std::string detail;
	for (const auto &[context, by_server] : r.by_context) {
		const csn_set &values = by_server.begin()->second;
		std::string newest;
		for (const auto &[sid, value] : values)
			if (value.text > newest)
				newest = value.text;
		detail += (detail.empty() ? "" : "; ") + context + ": the same contextCSN (" +
			  std::to_string(values.size()) +
			  (values.size() == 1 ? " value" : " values") + ", the newest " + newest + ")";
	}
	return step_ok(listed(names) + " agree: " + detail + compared);
}

} // namespace fedfs::tool
