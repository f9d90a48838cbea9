// SPDX-License-Identifier: MIT
#include "bench/soak/judging.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <strings.h>

#include "fedfs.h"

namespace fedfs::soak {
namespace {

// A set in short: the first 8 characters of each UUID.
std::string short_set(const std::vector<std::string> &uuids)
{
	std::string s = "{";
	for (const std::string &u : uuids)
		s += (s.size() > 1 ? " " : "") + u.substr(0, 8);
	return s + "}";
}

outcome failure(const nsdb_target &t, instant from, instant to, bool session_lost)
{
	if (session_lost || !t.states->should_have_answered(from, to))
		return outcome::failed_excused;
	return outcome::failed_while_up;
}

outcome finish(const nsdb_target &t, origin o, call_kind k, outcome result, instant from,
	       instant to, call_tally &tally, tally_board &board, const std::string &detail,
	       double lag_s = -1)
{
	tally.record(o, k, result, from, to, lag_s);
	const std::string what = std::string(origin_name(o)) + " " + call_kind_name(k);
	if (result == outcome::wrong)
		board.note("wrong answer of " + what, from, detail);
	else if (result == outcome::failed_while_up) {
		char took[32];
		std::snprintf(took, sizeof took, " (took %.3f s; ", seconds_between(from, to));
		board.note("failed while a server of " + t.host + ":" + std::to_string(t.port) +
				   " was up: " + what,
			   from, detail + took + t.states->describe(from, to) + ")");
	}
	return result;
}

} // namespace

std::string last_reason()
{
	const char *why = fedfs_last_error();
	return why != nullptr ? why : "";
}

resolution_answer read_resolution(int result, nsdb_entry **records)
{
	resolution_answer a;
	a.result = result;
	for (int i = 0; i < result; ++i) {
		const nsdb_entry *e = records[i];
		const std::string uuid = e->fsluuid != nullptr ? e->fsluuid : "";
		std::string lower = uuid;
		for (char &c : lower)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		const std::string host = e->host != nullptr ? e->host : "(null)";
		const std::string path = e->path != nullptr ? e->path : "(null)";
		if (a.field_error.empty() && (host != fsl_host(lower) || path != fsl_path(lower)))
			a.field_error = "FSL " + uuid + " came as " + host + ":" + path;
		a.fsls.push_back(uuid);
	}
	if (result <= 0)
		a.reason = last_reason();
	return a;
}

outcome judge_resolution(const nsdb_target &t, origin o, call_kind k, const std::string &fsn,
			 const resolution_answer &a, instant from, instant to, call_tally &tally,
			 tally_board &board, bool session_lost)
{
	if (a.result <= 0) {
		outcome r = failure(t, from, to, session_lost);
		// Every FSN holds at least one FSL: an empty answer with no
		// reason is an answer, and wrong.
		if (a.result == 0 && a.reason.empty() && r == outcome::failed_while_up)
			return finish(t, o, k, outcome::wrong, from, to, tally, board,
				      "FSN " + fsn + ": no FSL and no reason");
		return finish(t, o, k, r, from, to, tally, board,
			      "FSN " + fsn + " gave " + std::to_string(a.result) + ": " +
				      (a.reason.empty() ? "(no reason given)" : a.reason));
	}
	if (!a.field_error.empty())
		return finish(t, o, k, outcome::wrong, from, to, tally, board,
			      "FSN " + fsn + ": " + a.field_error);
	const uuid_set answer = make_uuid_set(a.fsls);
	const judgement j = t.history->judge(fsn, answer, from, to, resolution_lag);
	if (!j.held)
		return finish(t, o, k, outcome::wrong, from, to, tally, board,
			      "FSN " + fsn + " resolved to " + short_set(answer) +
				      "; the directory holds " +
				      short_set(t.history->newest(fsn)));
	return finish(t, o, k, outcome::right, from, to, tally, board, "", j.latest ? -1 : j.lag_s);
}

outcome judge_fsn_listing(const nsdb_target &t, origin o, const listing_answer &a,
			  instant from, instant to, call_tally &tally, tally_board &board)
{
	const call_kind k = call_kind::list_fsns;
	if (a.result < 0)
		return finish(t, o, k, failure(t, from, to, false), from, to, tally, board,
			      "gave " + std::to_string(a.result) + ": " +
				      (a.reason.empty() ? "(no reason given)" : a.reason));
	std::vector<std::string> got = make_uuid_set(a.items);
	std::vector<std::string> want = make_uuid_set(t.history->fsns());
	if (got == want && std::size_t(a.result) == got.size())
		return finish(t, o, k, outcome::right, from, to, tally, board, "");
	std::string detail = std::to_string(a.result) + " FSNs of " + std::to_string(want.size());
	auto twice = std::adjacent_find(got.begin(), got.end());
	if (twice != got.end())
		detail += ", " + *twice + " more than once";
	std::vector<std::string> missing;
	std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
			    std::back_inserter(missing));
	if (!missing.empty())
		detail += ", missing " + short_set(missing);
	return finish(t, o, k, outcome::wrong, from, to, tally, board, detail);
}

outcome judge_nce_listing(const nsdb_target &t, origin o, const listing_answer &a,
			  instant from, instant to, call_tally &tally, tally_board &board)
{
	const call_kind k = call_kind::list_nces;
	if (a.result <= 0) {
		outcome r = failure(t, from, to, false);
		if (a.result == 0 && a.reason.empty() && r == outcome::failed_while_up)
			return finish(t, o, k, outcome::wrong, from, to, tally, board,
				      "no NCE and no reason");
		return finish(t, o, k, r, from, to, tally, board,
			      "gave " + std::to_string(a.result) + ": " +
				      (a.reason.empty() ? "(no reason given)" : a.reason));
	}
	if (a.items.size() == 1 && strcasecmp(a.items[0].c_str(), t.nce.c_str()) == 0)
		return finish(t, o, k, outcome::right, from, to, tally, board, "");
	std::string detail = std::to_string(a.result) + " NCEs:";
	for (const std::string &dn : a.items)
		detail += " " + dn;
	return finish(t, o, k, outcome::wrong, from, to, tally, board, detail);
}

outcome judge_update(const nsdb_target &t, origin o, call_kind k, int result,
		     const std::string &reason, instant from, instant to, call_tally &tally,
		     tally_board &board)
{
	if (result == 0)
		return finish(t, o, k, outcome::right, from, to, tally, board, "");
	return finish(t, o, k, failure(t, from, to, false), from, to, tally, board,
		      "gave " + std::to_string(result) + ": " +
			      (reason.empty() ? "(no reason given)" : reason));
}

} // namespace fedfs::soak
