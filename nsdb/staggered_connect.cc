// SPDX-License-Identifier: MIT
#include "nsdb/staggered_connect.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nsdb/connect_attempt.h"
#include "nsdb/session_limits.h"
#include "nsdb/session_tls.h"
#include "nsdb/tls_handshake_limit.h"
#include "nsdb/unreachable_servers.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

using clock_type = std::chrono::steady_clock;
using milliseconds = std::chrono::milliseconds;

constinit std::atomic<long> delay_set{-1};

constexpr long longest_delay_ms = 60000;

// The delay FEDFS_NSDB_STAGGER_MS asks for, or the default.
long delay_of_environment() noexcept
{
	const char *text = secure_getenv(stagger_delay_variable);
	if (text == nullptr || *text == '\0')
		return default_stagger_delay_ms;
	char *end = nullptr;
	errno = 0;
	const long ms = std::strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || ms < 0 || ms > longest_delay_ms)
		return default_stagger_delay_ms;
	return ms;
}

clock_type::time_point after(clock_type::time_point from, const struct timeval &limit)
{
	if (limit.tv_sec < 0 || limit.tv_usec < 0)
		return clock_type::time_point::max();
	return from + std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec);
}

struct timeval time_option(LDAP *ld, int option) noexcept
{
	struct timeval limit{-1, -1};
	struct timeval *tv = nullptr;
	if (ldap_get_option(ld, option, &tv) == LDAP_OPT_SUCCESS && tv != nullptr)
		limit = *tv;
	ldap_memfree(tv);
	return limit;
}

// "0.25", "5", "1.5": seconds as the messages give them.
std::string seconds_text(clock_type::duration d)
{
	const long ms = static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
	long hundredths = (ms + 5) / 10;
	std::string text = std::to_string(hundredths / 100);
	if (long rest = hundredths % 100; rest != 0) {
		text += '.';
		text += static_cast<char>('0' + rest / 10);
		if (rest % 10 != 0)
			text += static_cast<char>('0' + rest % 10);
	}
	return text;
}

std::string server_text(const settings::server_address &s)
{
	return s.host + ":" + std::to_string(s.port);
}

// The first request of an attempt, whose answer shows the server serves.
enum class first_request { start_tls, anonymous_bind, who_am_i };

// One server's attempt in the race.
struct racer {
	racer(const settings::server_address &address, const stored_settings &settings,
	      const char *binddn, const char *bindpw, bool more_servers)
		: server(address), attempt{&server, &settings, binddn, bindpw, more_servers}
	{
	}
	racer(const racer &) = delete;
	racer &operator=(const racer &) = delete;

	enum class phase { connecting, waiting, over };

	settings::server_address server;
	connection_attempt attempt; // points at server
	attempt_session session;
	unique_ldap bound;
	phase now = phase::connecting;
	first_request request = first_request::who_am_i;
	int fd = -1;
	int msgid = -1;
	clock_type::time_point started{};
	clock_type::time_point deadline{};
	attempt_result result = attempt_result::final(LDAP_SERVER_DOWN);
	// What became of it, for the log.
	std::string outcome;

	bool running() const noexcept { return now != phase::over; }

	void end(attempt_result r, std::string what)
	{
		result = r;
		outcome = std::move(what);
		now = phase::over;
	}

	// Closes the session without a word to the server: the unbind request
	// would raise SIGPIPE on a connection that was refused or reset, and
	// might wait on one that is not up.  /dev/null takes the descriptor's
	// place for libldap to write to and close.
	void close_quietly() noexcept
	{
		if (fd >= 0 && session.ld) {
			const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
			if (null >= 0) {
				(void)dup3(null, fd, O_CLOEXEC);
				close(null);
			}
		}
		fd = -1;
		session.ld.reset();
	}

	void end_unreachable(int rc)
	{
		close_quietly();
		end(attempt_result::final(rc),
		    rc == LDAP_TIMEOUT ? "did not answer within " +
						 seconds_text(clock_type::now() - started) + " s"
				       : std::string("could not be reached (") + ldap_err2string(rc) + ")");
	}

	// The result of the finished attempt, with the stored credentials
	// where they may follow.
	void finish(attempt_result r)
	{
		if (r.succeeded()) {
			hand_out(attempt, session, bound);
		} else if (stored_credentials_follow(attempt, r)) {
			session.ld.reset();
			r = with_stored_credentials(attempt, bound);
		}
		session.ld.reset();
		if (r.succeeded())
			end(r, "answered");
		else if (r.rc() == LDAP_TIMEOUT)
			end(r, "did not answer within " + seconds_text(clock_type::now() - started) +
				       " s");
		else
			end(r, std::string("failed (") + ldap_err2string(r.rc()) + ")");
	}
};

first_request first_request_of(const connection_attempt &a) noexcept
{
	if (a.mode().start_tls)
		return first_request::start_tls;
	if (!a.settings->gssapi() && a.binddn == nullptr && a.bindpw == nullptr)
		return first_request::anonymous_bind;
	return first_request::who_am_i;
}

// The session's connection is started without waiting for it.
void start(racer &r)
{
	r.started = clock_type::now();
	attempt_result opened = open_session(r.attempt, r.session);
	if (!opened.succeeded()) {
		r.end(opened, std::string("failed (") + ldap_err2string(opened.rc()) + ")");
		return;
	}
	LDAP *ld = r.session.ld.get();
	if (r.attempt.mode().ldaps) {
		// The TLS layer of libldap makes the handshake in one blocking
		// step, bounded by the connect limit.
		attempt_result secured = secure_session(r.attempt, ld);
		r.finish(secured.succeeded() ? bind_session(r.attempt, ld) : secured);
		return;
	}
	r.deadline = after(r.started, time_option(ld, LDAP_OPT_NETWORK_TIMEOUT));
	(void)ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON);
	const int rc = ldap_connect(ld);
	// Connections the session opens again later wait as usual.
	(void)ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_OFF);
	if (rc != LDAP_SUCCESS || ldap_get_option(ld, LDAP_OPT_DESC, &r.fd) != LDAP_OPT_SUCCESS ||
	    r.fd < 0) {
		r.end_unreachable(rc != LDAP_SUCCESS ? rc : LDAP_SERVER_DOWN);
		return;
	}
}

int session_error(LDAP *ld) noexcept
{
	int rc = LDAP_SERVER_DOWN;
	(void)ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
	return rc != LDAP_SUCCESS ? rc : LDAP_SERVER_DOWN;
}

// The connection stands (or failed): the first request goes out.
void connected(racer &r)
{
	int error = 0;
	socklen_t length = sizeof error;
	if (getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
		r.end_unreachable(LDAP_SERVER_DOWN);
		return;
	}
	LDAP *ld = r.session.ld.get();
	r.request = first_request_of(r.attempt);
	int rc = LDAP_SUCCESS;
	switch (r.request) {
	case first_request::start_tls:
		rc = ldap_extended_operation(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr,
					     &r.msgid);
		break;
	case first_request::anonymous_bind: {
		berval none{};
		rc = ldap_sasl_bind(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr,
				    &r.msgid);
		break;
	}
	case first_request::who_am_i:
		rc = ldap_extended_operation(ld, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr,
					     &r.msgid);
		break;
	}
	if (rc != LDAP_SUCCESS) {
		r.end_unreachable(unreachable(rc) ? rc : session_error(ld));
		return;
	}
	r.now = racer::phase::waiting;
	r.deadline = after(clock_type::now(), time_option(ld, LDAP_OPT_TIMEOUT));
}

// The server answered the first request: the attempt goes on from there.
void answered(racer &r, unique_ldap_message answer)
{
	LDAP *ld = r.session.ld.get();
	int code = LDAP_OTHER;
	const int rc =
		ldap_parse_result(ld, answer.release(), &code, nullptr, nullptr, nullptr, nullptr, 1);
	if (rc != LDAP_SUCCESS)
		code = rc;
	switch (r.request) {
	case first_request::start_tls:
		if (code != LDAP_SUCCESS) {
			platform::log_message(LOG_ERR,
					      "nsdb_connect: ldap_start_tls_s() failed: %s\n",
					      ldap_err2string(code));
			r.finish(attempt_result::final(code));
			return;
		}
		if (attempt_result tls = finish_start_tls(ld); !tls.succeeded()) {
			r.finish(tls);
			return;
		}
		r.finish(bind_session(r.attempt, ld));
		return;
	case first_request::anonymous_bind:
		r.finish(after_simple_bind(r.attempt, ld, code));
		return;
	case first_request::who_am_i:
		// Any answer will do: the server serves.
		r.finish(bind_session(r.attempt, ld));
		return;
	}
}

void readable(racer &r)
{
	LDAPMessage *raw = nullptr;
	struct timeval zero{0, 0};
	const int type = ldap_result(r.session.ld.get(), r.msgid, LDAP_MSG_ALL, &zero, &raw);
	unique_ldap_message answer(raw);
	if (type < 0)
		r.end_unreachable(session_error(r.session.ld.get()));
	else if (type > 0)
		answered(r, std::move(answer));
}

const char *whose(const settings::server_address &s, const settings::server_address &own)
{
	return s.port == own.port && s.host == own.host ? "its own host" : "the replica";
}

} // namespace

long stagger_delay_ms() noexcept
{
	const long set = delay_set.load();
	return set >= 0 ? set : delay_of_environment();
}

void set_stagger_delay(long ms) noexcept
{
	delay_set = ms < 0 ? -1 : std::min(ms, longest_delay_ms);
}

attempt_result connect_staggered(const settings::server_address &own,
				 const std::vector<settings::server_address> &servers,
				 const stored_settings &settings, const char *binddn,
				 const char *bindpw, unique_ldap &out,
				 const settings::server_address *&answered_by)
{
	answered_by = nullptr;
	const milliseconds delay(stagger_delay_ms());
	std::vector<std::unique_ptr<racer>> racers;
	racers.reserve(servers.size());
	clock_type::time_point last_start{};
	std::vector<pollfd> waits;
	waits.reserve(servers.size());
	std::vector<racer *> waiting;
	waiting.reserve(servers.size());

	auto start_next = [&] {
		const size_t i = racers.size();
		racers.push_back(std::make_unique<racer>(servers[i], settings, binddn, bindpw,
							 i + 1 < servers.size()));
		last_start = clock_type::now();
		start(*racers.back());
	};
	auto any_running = [&] {
		return std::any_of(racers.begin(), racers.end(),
				   [](const auto &r) { return r->running(); });
	};

	racer *winner = nullptr;
	attempt_result ending = attempt_result::final(LDAP_SERVER_DOWN);
	bool ended = false;
	std::vector<bool> settled;
	// The attempts together take no longer than the first alone may: the
	// longer of the connect and operation limits of a new session, from
	// the start, so that a caller's limit bounds the whole connection,
	// failover included.
	clock_type::time_point race_end = clock_type::time_point::max();
	if (const new_session_limits limits = limits_of_new_session();
	    limits.connect_ms >= 0 && limits.operation_ms >= 0)
		race_end = clock_type::now() + milliseconds(std::max(limits.connect_ms,
								     limits.operation_ms));
	start_next();
	auto deadline_of = [&](const racer &r) { return std::min(r.deadline, race_end); };
	while (winner == nullptr && !ended) {
		// What the attempts came to since the last look.
		settled.resize(racers.size(), false);
		for (size_t i = 0; i < racers.size() && winner == nullptr && !ended; ++i) {
			racer &r = *racers[i];
			if (r.running() || settled[i])
				continue;
			settled[i] = true;
			if (r.result.succeeded()) {
				winner = &r;
				break;
			}
			ending = r.result;
			if (!r.result.another_server_may_answer()) {
				ended = true;
				break;
			}
			remember_unreachable(r.server.host, r.server.port);
			const bool more = racers.size() < servers.size();
			if (more)
				platform::log_message(
					LOG_WARNING, "nsdb_connect: %s:%d cannot be reached (%s); trying %s %s:%d\n",
					r.server.host.c_str(), r.server.port,
					ldap_err2string(r.result.rc()),
					whose(servers[racers.size()], own),
					servers[racers.size()].host.c_str(), servers[racers.size()].port);
			else
				platform::log_message(LOG_WARNING,
						      "nsdb_connect: %s:%d cannot be reached (%s)\n",
						      r.server.host.c_str(), r.server.port,
						      ldap_err2string(r.result.rc()));
			// A failed server moves the race on at once.
			if (more) {
				start_next();
				settled.resize(racers.size(), false);
			}
		}
		if (winner != nullptr || ended)
			break;
		if (!any_running()) {
			if (racers.size() == servers.size())
				break;
			start_next();
			continue;
		}

		// Wait for the next event: a connection, an answer, a deadline,
		// or the moment to start the next server.
		const bool more = racers.size() < servers.size();
		clock_type::time_point until =
			more ? last_start + delay : clock_type::time_point::max();
		waits.clear();
		waiting.clear();
		for (const auto &r : racers) {
			if (!r->running())
				continue;
			until = std::min(until, deadline_of(*r));
			waits.push_back({r->fd,
					 static_cast<short>(r->now == racer::phase::connecting ? POLLOUT
											      : POLLIN),
					 0});
			waiting.push_back(r.get());
		}
		const auto now = clock_type::now();
		int timeout = -1;
		if (until != clock_type::time_point::max())
			timeout = until <= now ? 0
					       : static_cast<int>(
							 std::chrono::ceil<milliseconds>(until - now).count());
		const int n = poll(waits.data(), waits.size(), timeout);
		if (n < 0 && errno != EINTR) {
			for (racer *r : waiting)
				r->end_unreachable(LDAP_LOCAL_ERROR);
			continue;
		}
		for (size_t i = 0; n > 0 && i < waits.size(); ++i) {
			if (waits[i].revents == 0)
				continue;
			racer &r = *waiting[i];
			if (r.now == racer::phase::connecting)
				connected(r);
			else
				readable(r);
			if (r.running() == false && r.result.succeeded())
				break; // the winner: the others need not be read
		}
		const auto later = clock_type::now();
		for (racer *r : waiting)
			if (r->running() && deadline_of(*r) <= later)
				r->end_unreachable(LDAP_TIMEOUT);
		if (racers.size() < servers.size() && later >= last_start + delay &&
		    !std::any_of(racers.begin(), racers.end(),
				 [](const auto &r) { return !r->running() && r->result.succeeded(); })) {
			const racer &latest = *racers.back();
			if (latest.running())
				platform::log_message(
					LOG_WARNING,
					"nsdb_connect: %s:%d has not answered within %s s; trying %s "
					"%s:%d as well\n",
					latest.server.host.c_str(), latest.server.port,
					seconds_text(later - latest.started).c_str(),
					whose(servers[racers.size()], own),
					servers[racers.size()].host.c_str(), servers[racers.size()].port);
			start_next();
		}
	}

	// Servers still waiting lost: remembered, so that the next connection
	// starts with one that answers.
	const auto end = clock_type::now();
	for (const auto &r : racers) {
		if (!r->running())
			continue;
		r->close_quietly();
		r->outcome = "did not answer within " + seconds_text(end - r->started) + " s";
		if (winner != nullptr)
			remember_unreachable(r->server.host, r->server.port);
	}
	if (racers.size() > 1) {
		std::string tried;
		for (const auto &r : racers) {
			if (!tried.empty())
				tried += "; ";
			tried += server_text(r->server);
			tried += ' ';
			tried += r->outcome;
		}
		platform::log_message(winner != nullptr ? LOG_INFO : LOG_WARNING,
				      "nsdb_connect: servers tried for %s: %s\n",
				      server_text(own).c_str(), tried.c_str());
	}
	if (winner == nullptr)
		return ending;
	forget_unreachable(winner->server.host, winner->server.port);
	for (size_t i = 0; i < racers.size(); ++i)
		if (racers[i].get() == winner)
			answered_by = &servers[i];
	out = std::move(winner->bound);
	return winner->result;
}

} // namespace fedfs::nsdb
