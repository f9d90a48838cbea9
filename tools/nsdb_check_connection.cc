// SPDX-License-Identifier: MIT
// The steps of fedfs nsdb check that reach a server of the NSDB: its name,
// a connection that answers an LDAP request, TLS as the stored settings ask
// for it, and the bind.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "nsdb_check.h"
#include "output.h"
#include "repository_use.h"

namespace fedfs::tool {
namespace {

std::string unbracketed(const std::string &host)
{
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		return host.substr(1, host.size() - 2);
	return host;
}

std::string numeric_address(const struct sockaddr *sa, socklen_t len)
{
	char text[NI_MAXHOST] = "";
	if (getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
		return "?";
	return text;
}

// An anonymous bind request (message 1, LDAPv3, no name, no password): any
// answer to it, even a refusal or a TLS listener closing on it, shows that
// a server serves the port; a stopped one takes the connection in the
// kernel and never answers.
const unsigned char bind_request[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
				      0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};

// One address of one server, probed.
struct probe {
	size_t server;           // index into the contexts
	std::string address;
	int fd = -1;
	enum { connecting, waiting, done } now = connecting;
	bool answered = false;
	std::string why;         // why not, once done without an answer
	std::chrono::steady_clock::time_point started;
	long took_ms = 0;

	void finish(bool answer, std::string reason)
	{
		answered = answer;
		why = std::move(reason);
		took_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
						    std::chrono::steady_clock::now() - started)
						    .count());
		now = done;
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
};

// Starts the connection of a probe to address at port.
void start_probe(probe &p, const std::string &port)
{
	struct addrinfo hints{};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	struct addrinfo *ai = nullptr;
	p.started = std::chrono::steady_clock::now();
	if (int rc = getaddrinfo(p.address.c_str(), port.c_str(), &hints, &ai); rc != 0) {
		p.finish(false, gai_strerror(rc));
		return;
	}
	p.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
		      ai->ai_protocol);
	if (p.fd < 0) {
		freeaddrinfo(ai);
		p.finish(false, std::strerror(errno));
		return;
	}
	const int rc = connect(p.fd, ai->ai_addr, ai->ai_addrlen);
	const int error = errno;
	freeaddrinfo(ai);
	if (rc != 0 && error != EINPROGRESS)
		p.finish(false, std::strerror(error));
}

// The connection of a probe completed (or failed): the request goes out.
void probe_connected(probe &p)
{
	int error = 0;
	socklen_t len = sizeof error;
	if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
		error = errno;
	if (error != 0) {
		p.finish(false, std::strerror(error));
		return;
	}
	if (send(p.fd, bind_request, sizeof bind_request, MSG_NOSIGNAL) !=
	    static_cast<ssize_t>(sizeof bind_request)) {
		p.finish(false, std::strerror(errno));
		return;
	}
	p.now = probe::waiting;
}

// Whatever comes back, the server is there.
void probe_readable(probe &p)
{
	char answer[64];
	const ssize_t n = recv(p.fd, answer, sizeof answer, MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return;
	p.finish(true, n > 0    ? ""
		       : n == 0 ? "closed it on an LDAP request"
				: std::string("answered an LDAP request with ") + std::strerror(errno));
}

std::string seconds_text(double seconds)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g", seconds);
	return text;
}

// The reachability step of one server from its probes, in address order.
step_result reachability(const check_context &c, const std::vector<const probe *> &mine)
{
	const std::string port = std::to_string(c.checked.port);
	std::string failures;
	bool hung = false;
	for (const probe *p : mine) {
		if (p->answered)
			return step_ok(p->address + " port " + port + " took the connection and " +
				       (p->why.empty() ? std::string("answered an LDAP request") : p->why) +
				       " in " + std::to_string(p->took_ms) + " ms" +
				       (failures.empty() ? std::string() : " (" + failures + ")"));
		hung = hung || p->why.find("did not answer") != std::string::npos ||
		       p->why.find("no answer") != std::string::npos;
		failures += (failures.empty() ? "" : "; ") + p->address + ": " + p->why;
	}
	if (hung)
		return step_failed("no address of " + c.checked.host + " answered on port " + port +
					   " (" + failures + ")",
				   "the server does not answer: is it stopped (SIGSTOP), hung or "
				   "overloaded, or does something else hold its port? A client's "
				   "first connection waits for it before it tries another server");
	return step_failed("no address of " + c.checked.host + " took a connection on port " +
				   port + " (" + failures + ")",
			   "is the server running and listening on that address and port (its "
			   "listener URLs), and does no firewall stand between?");
}

} // namespace

std::string whoami(const kept_session &session)
{
	struct berval *authzid = nullptr;
	int rc = ldap_whoami_s(session.get(), &authzid, nullptr, nullptr);
	std::string who;
	if (rc == LDAP_SUCCESS)
		who = authzid == nullptr || authzid->bv_len == 0
			      ? std::string("anonymous")
			      : std::string(authzid->bv_val, authzid->bv_len);
	if (authzid != nullptr)
		ber_bvfree(authzid);
	return who;
}

namespace {

const char *const settings_advice =
	"give -D with -W or -y FILE, or store them: fedfs --nsdb HOST:PORT -D DN -y FILE settings "
	"store";

// The advice of a TLS failure without the ". " that joins it to a message.
std::string tls_advice_text(std::string problem)
{
	while (!problem.empty() && (problem.front() == '.' || problem.front() == ' '))
		problem.erase(0, 1);
	return problem;
}

} // namespace

// Resolves the name of the context's server into its addresses.
step_result resolve_name(check_context &c)
{
	struct addrinfo hints{};
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *found = nullptr;
	const std::string host = unbracketed(c.checked.host);
	int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
	if (rc != 0)
		return step_failed(c.checked.host + " does not resolve: " + gai_strerror(rc),
				   c.checked.own
					   ? "check the name given with --nsdb or stored as the default "
					     "NSDB, and the resolver (/etc/hosts, DNS)"
					   : "check the stored replica (fedfs settings show) and the "
					     "resolver (/etc/hosts, DNS)");
	for (auto *ai = found; ai != nullptr; ai = ai->ai_next) {
		std::string a = numeric_address(ai->ai_addr, ai->ai_addrlen);
		if (std::find(c.addresses.begin(), c.addresses.end(), a) == c.addresses.end())
			c.addresses.push_back(a);
	}
	freeaddrinfo(found);
	std::string list;
	for (const auto &a : c.addresses)
		list += (list.empty() ? "" : ", ") + a;
	std::string detail = c.checked.host + " is " + list;
	if (c.checked.own && c.host != c.nsdb.host)
		detail += " (the loopback flag is on; " + c.nsdb.text() + " was asked for)";
	return step_ok(detail);
}

// A local socket: whether it takes a connection within ms milliseconds,
// "" or why not.
std::string try_socket(const std::string &path, int ms)
{
	// libldap's own default on Debian.
	const std::string socket_path = path.empty() ? "/var/run/slapd/ldapi" : path;
	struct sockaddr_un a{};
	a.sun_family = AF_UNIX;
	if (socket_path.size() >= sizeof a.sun_path)
		return "the path is too long for a socket";
	std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return std::strerror(errno);
	std::string why;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
		if (errno != EINPROGRESS && errno != EAGAIN) {
			why = std::strerror(errno);
		} else {
			struct pollfd p{fd, POLLOUT, 0};
			if (poll(&p, 1, ms) <= 0)
				why = "no answer within the time limit";
		}
	}
	close(fd);
	return why;
}

// The first two steps for a local socket: no name, and the socket itself.
void reach_socket(check_context &c)
{
	c.name_result = step_skipped("a local socket (" + c.nsdb.text() + ") has no name to resolve");
	const std::string why = try_socket(c.host, static_cast<int>(c.time_limit() * 1000));
	if (!why.empty()) {
		c.reachable_result = step_failed("the socket of " + c.nsdb.text() +
						 " took no connection (" + why + ")",
						 "is slapd listening there (its -h URLs name ldapi://)?");
		return;
	}
	c.reachable = true;
	c.reachable_result = step_ok("the socket of " + c.nsdb.text() + " took the connection");
}

void reach_servers(std::vector<check_context> &servers)
{
	std::vector<probe> probes;
	for (size_t i = 0; i < servers.size(); ++i) {
		check_context &c = servers[i];
		if (c.local) {
			reach_socket(c);
			continue;
		}
		c.name_result = resolve_name(c);
		for (const auto &address : c.addresses)
			probes.push_back({i, address});
	}
	const double limit = servers.empty() ? 0 : servers.front().time_limit();
	for (probe &p : probes)
		start_probe(p, std::to_string(servers[p.server].checked.port));
	const auto deadline = std::chrono::steady_clock::now() +
			      std::chrono::milliseconds(static_cast<long>(limit * 1000));
	// A server is settled once an address of it answered, or all failed.
	auto settled = [&](size_t server) {
		bool all_done = true;
		for (const probe &p : probes) {
			if (p.server != server)
				continue;
			if (p.answered)
				return true;
			all_done = all_done && p.now == probe::done;
		}
		return all_done;
	};
	for (;;) {
		std::vector<struct pollfd> waits;
		std::vector<probe *> waiting;
		for (probe &p : probes) {
			if (p.now == probe::done || settled(p.server))
				continue;
			waits.push_back({p.fd, static_cast<short>(p.now == probe::connecting ? POLLOUT
											   : POLLIN),
					 0});
			waiting.push_back(&p);
		}
		const auto now = std::chrono::steady_clock::now();
		if (waits.empty() || now >= deadline)
			break;
		const int ms = static_cast<int>(
			std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
		const int n = poll(waits.data(), waits.size(), ms);
		if (n < 0 && errno != EINTR)
			break;
		for (size_t i = 0; n > 0 && i < waits.size(); ++i) {
			if (waits[i].revents == 0)
				continue;
			if (waiting[i]->now == probe::connecting)
				probe_connected(*waiting[i]);
			else
				probe_readable(*waiting[i]);
		}
	}
	const std::string within = " within " + seconds_text(limit) + " s";
	for (probe &p : probes)
		if (p.now == probe::connecting)
			p.finish(false, "no answer to the connection" + within);
		else if (p.now == probe::waiting)
			p.finish(false, settled(p.server) ? "not needed"
							  : "took the connection but did not answer an "
							    "LDAP request" + within);
	for (size_t i = 0; i < servers.size(); ++i) {
		check_context &c = servers[i];
		if (c.local)
			continue;
		if (c.addresses.empty()) {
			c.reachable_result = step_skipped("the name did not resolve");
			continue;
		}
		std::vector<const probe *> mine;
		for (const probe &p : probes)
			if (p.server == i && p.why != "not needed")
				mine.push_back(&p);
		c.reachable_result = reachability(c, mine);
		c.reachable = c.reachable_result.outcome == "ok";
	}
}

step_result check_name(check_context &c)
{
	return c.name_result;
}

step_result check_reachable(check_context &c)
{
	return c.reachable_result;
}

step_result check_tls(check_context &c)
{
	if (!c.reachable)
		return step_skipped("the server could not be reached");
	if (c.local)
		return step_skipped("a local socket carries no TLS, and needs none");
	// The anonymous session, which the library opens as the stored
	// settings ask: plain LDAP, StartTLS, or ldaps on port 636.
	const bool tls = c.tls_stored();
	std::string problem;
	// An NSDB whose settings name GSSAPI gets no anonymous session: the
	// session opened here is the Kerberos step's.
	std::string &error = c.kerberos_stored ? c.kerberos_error : c.anonymous_error;
	try {
		bind_identity identity;
		identity.gssapi = c.kerberos_stored;
		auto session = open_on_server(c, identity);
		(c.kerberos_stored ? c.bound : c.anonymous) = std::move(session);
	} catch (const connect_failure &e) {
		error = e.cause;
		problem = e.tls_problem;
		c.kerberos_tls_problem = c.kerberos_stored ? problem : std::string();
		if (!c.kerberos_stored) {
			c.anonymous_advice = e.advice;
			c.anonymous_refused = e.refused;
		}
	}
	if (!tls)
		return step_skipped("the stored settings of " + c.nsdb.text() +
				    " ask for plain LDAP (fedfs settings store --security tls "
				    "--cafile FILE asks for TLS)");
	const std::string how = stored_ldaps(c.host, c.nsdb.port, tls) ? "ldaps" : "StartTLS";
	const std::string ca = c.settings->certpath != nullptr && *c.settings->certpath != '\0'
				       ? "the stored CA file " + std::string(c.settings->certpath)
				       : std::string("the system's CA certificates");
	if (!problem.empty())
		return step_failed(how + " with " + ca + " failed: " + error, tls_advice_text(problem));
	if (!c.anonymous && !c.kerberos_stored && error.find("TLS") != std::string::npos)
		return step_failed(how + " with " + ca + " failed: " + error,
				   "check the server's certificate against " + ca);
	return step_ok(how + " with " + ca + ": the server's certificate was verified");
}

step_result check_kerberos(check_context &c)
{
	if (c.local)
		return step_skipped("a local socket is bound with SASL EXTERNAL");
	if (!c.kerberos)
		return step_skipped("the stored settings of " + c.nsdb.text() +
				    " name no SASL mechanism (fedfs settings store --sasl-mech "
				    "GSSAPI --keytab FILE asks for Kerberos), and -Y GSSAPI was not "
				    "given");
	if (!c.reachable)
		return step_skipped("the server could not be reached");
	const std::string with =
		c.kerberos_stored && !c.keytab.empty()
			? "keytab " + c.keytab +
				  (c.principal.empty() ? "" : " as " + c.principal)
			: std::string("your own ticket cache (KRB5CCNAME)");
	if (!c.kerberos_stored) {
		// -Y GSSAPI: a session of its own beside the anonymous one.
		try {
			c.bound = open_on_server(c, given_identity(c.options));
		} catch (const connect_failure &e) {
			c.kerberos_error = e.cause;
			c.kerberos_tls_problem = e.tls_problem;
		}
	}
	if (!c.bound) {
		if (!c.kerberos_tls_problem.empty())
			return step_skipped("TLS failed (the step before)");
		// The library's reason ends in what to do: "... (its text): do this".
		const size_t split = c.kerberos_error.rfind("): ");
		if (split == std::string::npos)
			return step_failed("with " + with + ": " + c.kerberos_error,
					   "see fedfs(1), KERBEROS: what the client and "
					   "the server need");
		return step_failed("with " + with + ": " + c.kerberos_error.substr(0, split + 1),
				   c.kerberos_error.substr(split + 3));
	}
	c.bound_as = whoami(*c.bound);
	std::string layer = "under TLS";
	ber_len_t ssf = 0;
	if (!c.tls_stored() &&
	    ldap_get_option(c.bound->get(), LDAP_OPT_X_SASL_SSF, &ssf) == LDAP_OPT_SUCCESS)
		layer = "with a SASL security layer of " + std::to_string(ssf) + " bits";
	std::string mapped = c.bound_as.empty() ? std::string("(no who-am-I answer)") : c.bound_as;
	// Unmapped, the access rules see the SASL name itself.
	if (c.bound_as.ends_with(",cn=gssapi,cn=auth"))
		mapped += " (no authz-regexp maps it to an entry of the directory)";
	return step_ok("with " + with + ": the KDC gave a ticket for ldap/" + c.host +
		       ", the GSSAPI bind succeeded " + layer + ", and the server maps it to " +
		       mapped);
}

step_result check_bind(check_context &c)
{
	if (!c.reachable)
		return step_skipped("the server could not be reached");
	if (c.kerberos) {
		if (!c.bound)
			return step_skipped("the Kerberos bind failed (the step before)");
		return step_ok("with Kerberos (the step before); who am I: " +
			       (c.bound_as.empty() ? "(no answer)" : c.bound_as));
	}
	const bind_identity &identity = *c.identity;
	if (!identity.given()) {
		// Only a server that refused the bind itself is told to allow
		// anonymous binds; one that never answered is not.
		if (!c.anonymous && !c.anonymous_refused)
			return step_failed("anonymous: " + c.anonymous_error, c.anonymous_advice);
		if (!c.anonymous)
			return step_failed("anonymous: " + c.anonymous_error,
					   "RFC 7532 clients read anonymously: allow anonymous binds "
					   "(OpenLDAP: no \"disallow bind_anon\"; 389: "
					   "nsslapd-allow-anonymous-access: on), or " +
						   std::string(settings_advice));
		c.bound = c.anonymous;
		c.bound_as = whoami(*c.bound);
		return step_ok("anonymous, as no bind DN was given (-D) or stored; who am I: " +
			       c.bound_as);
	}
	try {
		c.bound = open_on_server(c, identity);
	} catch (const connect_failure &e) {
		std::string advice = e.tls_problem.empty()
					     ? "check the bind DN " + identity.dn + " and its password; " +
						       settings_advice
					     : tls_advice_text(e.tls_problem);
		return step_failed(std::string(e.what()), advice);
	}
	c.bound_as = whoami(*c.bound);
	return step_ok((identity.external ? std::string("with SASL EXTERNAL over the local socket")
					  : "as " + identity.dn) +
		       "; who am I: " + (c.bound_as.empty() ? "(no answer)" : c.bound_as));
}

} // namespace fedfs::tool
