// SPDX-License-Identifier: MIT
#include "bench/soak/workers.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench/soak/direct_ldap.h"
#include "bench/soak/judging.h"
#include "fedfs.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::soak {
namespace {

using namespace std::chrono_literals;
using nsdb::unique_ldap;

void pause_up_to(std::mt19937 &rng, std::chrono::microseconds most)
{
	std::uniform_int_distribution<long> d(0, most.count());
	std::this_thread::sleep_for(std::chrono::microseconds(d(rng)));
}

const std::string &pick(const std::vector<std::string> &v, std::mt19937 &rng)
{
	return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

std::string upper(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

std::string spelled(const std::string &fsn, std::mt19937 &rng)
{
	return std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? upper(fsn) : fsn;
}

// Which server of t the session talks to, by the port of its peer; -1
// when that cannot be told.
int server_of_session(const nsdb_target &t, LDAP *ld)
{
	int fd = -1;
	if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
		return -1;
	sockaddr_storage peer{};
	socklen_t len = sizeof peer;
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
		return -1;
	int port = 0;
	if (peer.ss_family == AF_INET)
		port = ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
	else if (peer.ss_family == AF_INET6)
		port = ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port);
	for (std::size_t i = 0; i < t.server_ports.size(); ++i)
		if (t.server_ports[i] == port)
			return static_cast<int>(i);
	return -1;
}

struct owned_records {
	int count = 0;
	nsdb_entry **records = nullptr;
	~owned_records() { nsdb_free(count, records); }
};

} // namespace

void resolve_loop(const nsdb_target &t, run_control &c, unsigned seed)
{
	std::mt19937 rng(seed);
	call_tally &tally = c.board->new_tally();
	const std::vector<std::string> &fsns = t.history->fsns();
	while (!c.stopping.load()) {
		const std::string &fsn = pick(fsns, rng);
		const int loctype = std::uniform_int_distribution<int>(0, 1)(rng);
		owned_records out;
		const instant from = soak_clock::now();
		const int n = nsdb_lookup(t.host.c_str(), t.port, spelled(fsn, rng).c_str(), loctype,
					  &out.records);
		const instant to = soak_clock::now();
		if (n > 0)
			out.count = n;
		judge_resolution(t, t.where, call_kind::resolve, fsn, read_resolution(n, out.records),
				 from, to, tally, *c.board);
		pause_up_to(rng, 2ms);
	}
}

void session_resolve_loop(const nsdb_target &t, run_control &c, unsigned seed)
{
	std::mt19937 rng(seed);
	call_tally &tally = c.board->new_tally();
	const std::vector<std::string> &fsns = t.history->fsns();
	const struct timeval limit{5, 0};
	unique_ldap ld;
	instant opened{};
	int server = -1;
	while (!c.stopping.load()) {
		if (!ld) {
			LDAP *raw = nullptr;
			const instant from = soak_clock::now();
			const int rc = nsdb_connect_ext(t.host.c_str(), t.port, nullptr, nullptr, &raw);
			const instant to = soak_clock::now();
			ld.reset(raw);
			judge_update(t, t.where, call_kind::resolve_session, rc,
				     rc != 0 ? last_reason() : "", from, to, tally, *c.board);
			if (rc != 0) {
				ld.reset();
				std::this_thread::sleep_for(50ms);
				continue;
			}
			opened = to;
			server = server_of_session(t, ld.get());
		}
		const std::string &fsn = pick(fsns, rng);
		owned_records out;
		int count = 0;
		const instant from = soak_clock::now();
		const int rc = nsdb_lookup_ext(ld.get(), &limit, spelled(fsn, rng).c_str(), 0, &count,
					       &out.records);
		const instant to = soak_clock::now();
		out.count = count;
		resolution_answer a = read_resolution(rc == 0 ? count : -1, out.records);
		if (rc != 0)
			a.reason = std::string(ldap_err2string(rc)) + ": " + a.reason;
		const bool lost = server < 0 || t.states->left_up_between(server, opened, to);
		judge_resolution(t, t.where, call_kind::resolve_session, fsn, a, from, to, tally,
				 *c.board, lost);
		if (rc != 0)
			ld.reset();
		pause_up_to(rng, 2ms);
	}
}

void list_loop(const nsdb_target &t, run_control &c, unsigned seed)
{
	std::mt19937 rng(seed);
	call_tally &tally = c.board->new_tally();
	while (!c.stopping.load()) {
		listing_answer a;
		if (std::uniform_int_distribution<int>(0, 9)(rng) < 7) {
			char **list = nullptr;
			const instant from = soak_clock::now();
			a.result = list_fsns(t.host.c_str(), t.port, t.nce.c_str(), &list);
			const instant to = soak_clock::now();
			for (int i = 0; i < a.result; ++i)
				a.items.emplace_back(list[i]);
			if (a.result >= 0)
				free_fsns(a.result, list);
			else
				a.reason = last_reason();
			judge_fsn_listing(t, t.where, a, from, to, tally, *c.board);
		} else {
			nce_entry **nces = nullptr;
			const instant from = soak_clock::now();
			a.result = list_nces(t.host.c_str(), t.port, &nces);
			const instant to = soak_clock::now();
			for (int i = 0; i < a.result; ++i)
				a.items.emplace_back(nces[i]->dn != nullptr ? nces[i]->dn : "(null)");
			if (a.result > 0)
				free_nces(a.result, nces);
			else
				a.reason = last_reason();
			judge_nce_listing(t, t.where, a, from, to, tally, *c.board);
		}
		pause_up_to(rng, 20ms);
	}
}

bool every_server_holds(const nsdb_target &t, const std::string &fsn)
{
	const uuid_set newest = t.history->newest(fsn);
	for (const std::string &uri : t.server_uris) {
		std::optional<std::vector<std::string>> held = read_fsl_uuids(uri, fsn_dn(t, fsn), 500);
		if (!held || make_uuid_set(*held) != newest)
			return false;
	}
	return true;
}

namespace {

// The body of both updaters: apply(add, fsn, fsl) makes one attempt at
// adding (or removing) the FSL and says whether it succeeded.
template <class Apply>
void make_updates(const nsdb_target &t, const std::vector<std::string> &fsns, run_control &c,
		  unsigned seed, Apply apply)
{
	std::mt19937 rng(seed);
	// The first FSL of each FSN, which stays.
	std::map<std::string, std::string> first;
	for (const std::string &fsn : fsns)
		first[fsn] = t.history->newest(fsn).front();
	std::map<std::string, instant> last_check;
	while (!c.stopping.load()) {
		std::vector<std::string> ready;
		for (const std::string &fsn : fsns) {
			if (t.history->settled(fsn)) {
				ready.push_back(fsn);
				continue;
			}
			instant &checked = last_check[fsn];
			if (soak_clock::now() - checked < 200ms)
				continue;
			checked = soak_clock::now();
			if (every_server_holds(t, fsn))
				t.history->reached_every_server(fsn);
		}
		if (ready.empty()) {
			std::this_thread::sleep_for(50ms);
			continue;
		}
		const std::string fsn = pick(ready, rng);
		uuid_set now = t.history->newest(fsn);
		std::vector<std::string> extra;
		for (const std::string &u : now)
			if (u != first[fsn])
				extra.push_back(u);
		const bool add = extra.empty() ||
				 (extra.size() < 3 && std::uniform_int_distribution<int>(0, 1)(rng) == 0);
		std::string fsl;
		if (add) {
			char *made = nsdb_gen_uuid();
			if (made == nullptr) {
				c.board->note("nsdb_gen_uuid failed", soak_clock::now(), last_reason());
				continue;
			}
			fsl = made;
			std::free(made);
			now.push_back(fsl);
		} else {
			fsl = pick(extra, rng);
			std::erase(now, fsl);
		}
		// A call is judged by the sets of its window, and may take up to
		// a minute when a server stops under it.
		if (!t.history->update_begins(fsn, make_uuid_set(now), resolution_lag + 60s)) {
			std::this_thread::sleep_for(50ms);
			continue;
		}
		while (!apply(add, fsn, fsl) && !c.stopping.load())
			std::this_thread::sleep_for(100ms);
		last_check[fsn] = {};
		pause_up_to(rng, 80ms);
	}
}

} // namespace

void update_loop(const nsdb_target &t, std::vector<std::string> fsns, run_control &c,
		 unsigned seed)
{
	call_tally &tally = c.board->new_tally();
	make_updates(t, fsns, c, seed, [&](bool add, const std::string &fsn, const std::string &fsl) {
		const std::string host = fsl_host(fsl), path = fsl_path(fsl);
		int rc;
		const instant from = soak_clock::now();
		if (add) {
			nsdb_entry record{const_cast<char *>(host.c_str()),
					  const_cast<char *>(path.c_str()),
					  const_cast<char *>(fsl.c_str()), nullptr, nullptr};
			nsdb_entry *records[] = {&record};
			rc = nsdb_add(t.host.c_str(), t.port, t.nce.c_str(), t.binddn.c_str(),
				      t.bindpw.c_str(), 0, fsn.c_str(), nullptr, 1, records);
		} else {
			rc = nsdb_remove(t.host.c_str(), t.port, t.nce.c_str(), t.binddn.c_str(),
					 t.bindpw.c_str(), 0, fsn.c_str(), fsl.c_str());
		}
		const instant to = soak_clock::now();
		judge_update(t, t.where, add ? call_kind::add_fsl : call_kind::remove_fsl, rc,
			     rc != 0 ? last_reason() : "", from, to, tally, *c.board);
		return rc == 0;
	});
}

void other_client_update_loop(const nsdb_target &t, std::vector<std::string> fsns,
			      run_control &c, unsigned seed, std::atomic<std::uint64_t> &made)
{
	make_updates(t, fsns, c, seed, [&](bool add, const std::string &fsn, const std::string &fsl) {
		// Its own failover: each server in turn.
		for (const std::string &uri : t.server_uris) {
			const int rc = add ? direct_add_fsl(uri, t.binddn, t.bindpw, fsn_dn(t, fsn), fsn,
							    fsl, fsl_host(fsl), fsl_path(fsl), 500)
					   : direct_delete_fsl(uri, t.binddn, t.bindpw, fsn_dn(t, fsn),
							       fsl, 500);
			if (rc == LDAP_SUCCESS) {
				++made;
				return true;
			}
		}
		return false;
	});
}

} // namespace fedfs::soak
