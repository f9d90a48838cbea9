// SPDX-License-Identifier: MIT
// junction refresh: each junction's FSN resolved again on its own NSDB and
// the junction rewritten where its locations changed; with --follow, again
// as the NSDBs change (content synchronization) or every --interval
// seconds.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <poll.h>

#include "junction_commands.h"
#include "junction_dir.h"
#include "junction_resolve.h"
#include "junction_watch.h"
#include "output.h"

namespace fedfs::tool {
namespace {

struct refresh_request {
	std::string target;
	bool follow = false;
	double interval = 60;
};

struct outcome {
	std::string path;
	std::string result; // "changed", "unchanged", "failed", "skipped"
	std::string reason;
	std::string fsn;
	std::string nsdb;
};

// The junctions to refresh: target itself when it is one, else those below.
std::vector<std::string> refresh_targets(const std::string &target, bool &explicit_one)
{
	std::vector<std::string> skipped;
	std::vector<std::string> found = junctions_below(target, skipped);
	// Those below are named by paths below it: target itself is only
	// found when it is a junction.
	explicit_one = found.size() == 1 && found.front() == target;
	for (const auto &s : skipped)
		std::fprintf(stderr, "fedfs: not searched: %s\n", escaped(s).c_str());
	return found;
}

// The sessions of one pass, one per NSDB, opened when first needed; an NSDB
// that cannot be reached is tried once and its failure kept.
class pass_sessions {
public:
	pass_sessions(const global_options &options) : options_(options) {}

	const kept_session &get(const nsdb_target &nsdb)
	{
		auto failed = failures_.find(nsdb.text());
		if (failed != failures_.end())
			throw operation_failed(failed->second);
		auto found = sessions_.find(nsdb.text());
		if (found != sessions_.end())
			return *found->second;
		try {
			auto session = std::make_unique<kept_session>(nsdb, given_identity(options_),
								      options_.timeout);
			return *sessions_.emplace(nsdb.text(), std::move(session)).first->second;
		} catch (const operation_failed &e) {
			failures_.emplace(nsdb.text(), e.what());
			throw;
		}
	}

private:
	const global_options &options_;
	std::map<std::string, std::unique_ptr<kept_session>> sessions_;
	std::map<std::string, std::string> failures_;
};

outcome refresh_one(const std::string &path, bool explicit_one, pass_sessions &sessions)
{
	outcome o{path, "failed", "", "", ""};
	try {
		junction_dir dir(path);
		std::optional<junction_origin> origin = dir.origin();
		if (!origin) {
			o.result = explicit_one ? "failed" : "skipped";
			o.reason = "no FSN recorded (not made by fedfs junction create)";
			return o;
		}
		o.fsn = origin->fsn;
		o.nsdb = origin->nsdb;
		const nsdb_target nsdb = recorded_nsdb(origin->nsdb);
		wanted_junction wanted = resolve_junction(sessions.get(nsdb), nsdb, origin->fsn,
							  origin->fs_root, origin->ganesha);
		bool changed = false;
		if (origin->ganesha && dir.attribute(ganesha_attribute) != wanted.ganesha) {
			dir.set_attribute(ganesha_attribute, *wanted.ganesha);
			changed = true;
		}
		if (dir.data() != wanted.data) {
			dir.set_data(wanted.data);
			changed = true;
		}
		o.result = changed ? "changed" : "unchanged";
	} catch (const std::bad_alloc &) {
		throw;
	} catch (const std::exception &e) {
		o.result = "failed";
		o.reason = std::string(e.what()) + "; the junction is left as it was";
	}
	return o;
}

// One pass over the junctions; prints each outcome (with quiet, only those
// that changed or failed; following, JSON a line a pass) and returns them.
std::vector<outcome> refresh_pass(const global_options &options, const std::string &target,
				  bool quiet, bool following)
{
	bool explicit_one = false;
	std::vector<outcome> outcomes;
	pass_sessions sessions(options);
	for (const auto &path : refresh_targets(target, explicit_one))
		outcomes.push_back(refresh_one(path, explicit_one, sessions));

	std::map<std::string, int> counts{{"changed", 0}, {"unchanged", 0}, {"failed", 0}, {"skipped", 0}};
	json list = json::array();
	for (const auto &o : outcomes) {
		++counts[o.result];
		list.push_back({{"junction", o.path},
				{"outcome", o.result},
				{"fsn", o.fsn.empty() ? json(nullptr) : json(o.fsn)},
				{"nsdb", o.nsdb.empty() ? json(nullptr) : json(o.nsdb)},
				{"reason", o.reason.empty() ? json(nullptr) : json(o.reason)}});
	}
	if (options.json) {
		json doc{{"junctions", list}};
		for (const auto &[name, n] : counts)
			doc[name] = n;
		// One line a pass when following, so that each can be read at once.
		if (following)
			print_line(doc.dump(-1, ' ', false, json::error_handler_t::replace));
		else
			print_json(doc);
	} else {
		for (const auto &o : outcomes) {
			if (quiet && (o.result == "unchanged" || o.result == "skipped"))
				continue;
			char head[16];
			std::snprintf(head, sizeof head, "%-10s", o.result.c_str());
			print_line(head + escaped(o.path) + (o.reason.empty() ? "" : ": " + escaped(o.reason)));
		}
	}
	std::fflush(stdout);
	return outcomes;
}

volatile std::sig_atomic_t stop_following = 0;

void on_stop_signal(int) { stop_following = 1; }

// The FSNs of the junctions, by the NSDB that records them.
std::map<std::string, std::vector<std::string>> fsns_by_nsdb(const std::vector<outcome> &outcomes)
{
	std::map<std::string, std::set<std::string>> sets;
	for (const auto &o : outcomes)
		if (!o.fsn.empty())
			sets[o.nsdb].insert(o.fsn);
	std::map<std::string, std::vector<std::string>> out;
	for (const auto &[nsdb, fsns] : sets)
		out[nsdb] = {fsns.begin(), fsns.end()};
	return out;
}

// A watch that stopped (its search ended, its connection was lost) says
// why, once, as soon as it stops; it is made again at the next full pass.
void report_stopped(double interval, const std::map<std::string, std::unique_ptr<nsdb_watch>> &watches,
		    std::map<std::string, std::string> &told)
{
	for (const auto &[nsdb, watch] : watches) {
		if (!watch || watch->running() || told[nsdb] == watch->why())
			continue;
		told[nsdb] = watch->why();
		std::fprintf(stderr, "fedfs: %s: %s; following by polling every %g s until it is back\n",
			     escaped(nsdb).c_str(), escaped(watch->why()).c_str(), interval);
	}
}

// Keeps one watch per NSDB for the FSNs of its junctions; a watch that
// stopped, or whose FSNs changed, is made again.
void update_watches(const global_options &options, double interval,
		    const std::vector<outcome> &outcomes,
		    std::map<std::string, std::unique_ptr<nsdb_watch>> &watches,
		    std::map<std::string, std::string> &told)
{
	auto wanted = fsns_by_nsdb(outcomes);
	for (auto it = watches.begin(); it != watches.end();)
		it = wanted.count(it->first) ? std::next(it) : watches.erase(it);
	for (const auto &[nsdb, fsns] : wanted) {
		auto &watch = watches[nsdb];
		if (watch && watch->running() && watch->fsns() == fsns)
			continue;
		std::string why;
		try {
			watch = std::make_unique<nsdb_watch>(recorded_nsdb(nsdb), given_identity(options),
							     options.timeout, fsns);
			if (!watch->running())
				why = watch->why();
		} catch (const std::bad_alloc &) {
			throw;
		} catch (const std::exception &e) {
			watch.reset();
			why = e.what();
		}
		// Said once, not at every pass.
		std::string &said = told[nsdb];
		if (!why.empty() && why != said)
			std::fprintf(stderr, "fedfs: %s: following by polling every %g s (%s)\n",
				     escaped(nsdb).c_str(), interval, escaped(why).c_str());
		said = why;
	}
}

void follow(const global_options &options, const refresh_request &request)
{
	struct sigaction action {};
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);

	using clock = std::chrono::steady_clock;
	const auto interval = std::chrono::duration_cast<clock::duration>(
		std::chrono::duration<double>(request.interval));
	std::map<std::string, std::unique_ptr<nsdb_watch>> watches;
	std::map<std::string, std::string> told; // why each NSDB is polled, once said
	std::vector<outcome> last = refresh_pass(options, request.target, false, true);
	update_watches(options, request.interval, last, watches, told);
	auto next_pass = clock::now() + interval;

	while (stop_following == 0) {
		std::vector<struct pollfd> fds;
		for (const auto &[nsdb, watch] : watches)
			if (watch && watch->running() && watch->descriptor() >= 0)
				fds.push_back({watch->descriptor(), POLLIN, 0});
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_pass - clock::now());
		int wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 250)));
		poll(fds.data(), fds.size(), wait_ms);
		if (stop_following != 0)
			break;

		bool changed = false;
		for (auto &[nsdb, watch] : watches)
			if (watch && watch->running())
				changed = watch->changed() || changed;
		report_stopped(request.interval, watches, told);
		if (changed) {
			// Changes come in bursts (an FSL deleted and another added):
			// the rest of a burst is taken in the same pass.
			poll(nullptr, 0, 100);
			for (auto &[nsdb, watch] : watches)
				if (watch && watch->running())
					watch->changed();
		}
		if (changed || clock::now() >= next_pass) {
			const bool full = clock::now() >= next_pass;
			last = refresh_pass(options, request.target, true, true);
			if (full) {
				update_watches(options, request.interval, last, watches, told);
				next_pass = clock::now() + interval;
			}
		}
	}
}

void refresh(const global_options &options, const refresh_request &request)
{
	if (request.follow) {
		follow(options, request);
		return;
	}
	std::vector<outcome> outcomes = refresh_pass(options, request.target, false, false);
	int failed = 0;
	for (const auto &o : outcomes)
		failed += o.result == "failed";
	if (failed > 0)
		throw operation_failed(std::to_string(failed) + " of " + std::to_string(outcomes.size()) +
				       " junctions could not be refreshed; they are left as they were");
}

std::string check_interval(const std::string &text)
{
	char *end = nullptr;
	double value = std::strtod(text.c_str(), &end);
	if (end == text.c_str() || *end != '\0' || !(value >= 1) || value > 86400 * 365)
		return "--interval " + text + ": not a number of seconds from 1 up";
	return {};
}

} // namespace

void add_junction_refresh_command(CLI::App &junction, const global_options &options,
				  action &chosen)
{
	auto request = std::make_shared<refresh_request>();
	CLI::App *cmd = junction.add_subcommand(
		"refresh", "Resolve each junction's FSN again and rewrite those whose locations "
			   "changed");
	cmd->add_option("PATH", request->target, "A junction, or a directory to search for them")
		->required();
	cmd->add_flag("--follow", request->follow,
		      "Keep running: apply changes as the NSDBs make them (LDAP content "
		      "synchronization where offered), else every --interval seconds");
	cmd->add_option("--interval", request->interval,
			"With --follow: seconds between full passes (default 60)")
		->type_name("SECONDS")
		->check(check_interval);
	cmd->callback([&, request] { chosen = [&, request] { refresh(options, *request); }; });
}

} // namespace fedfs::tool
