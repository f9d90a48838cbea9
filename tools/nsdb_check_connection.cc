// SPDX-License-Identifier: MIT
// The steps of fedfs nsdb check that reach the NSDB: its name, a TCP
// connection, TLS as the stored settings ask for it, and the bind.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "nsdb_check.h"
#include "output.h"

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

// Connects to one address within ms milliseconds: "" or why not.
std::string try_connect(const struct addrinfo *ai, int ms)
{
	int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
			ai->ai_protocol);
	if (fd < 0)
		return std::strerror(errno);
	std::string why;
	if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
		if (errno != EINPROGRESS) {
			why = std::strerror(errno);
		} else {
			struct pollfd p{fd, POLLOUT, 0};
			int n = poll(&p, 1, ms);
			int err = 0;
			socklen_t len = sizeof err;
			if (n == 0)
				why = "no answer within the time limit";
			else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
				why = std::strerror(errno);
			else if (err != 0)
				why = std::strerror(err);
		}
	}
	close(fd);
	return why;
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
	struct addrinfo ai{};
	ai.ai_family = AF_UNIX;
	ai.ai_socktype = SOCK_STREAM;
	ai.ai_addr = reinterpret_cast<struct sockaddr *>(&a);
	ai.ai_addrlen = sizeof a;
	return try_connect(&ai, ms);
}

step_result check_name(check_context &c)
{
	if (c.local)
		return step_skipped("a local socket (" + c.nsdb.text() + ") has no name to resolve");
	struct addrinfo hints{};
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *found = nullptr;
	const std::string host = unbracketed(c.host);
	int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
	if (rc != 0)
		return step_failed(c.host + " does not resolve: " + gai_strerror(rc),
				   "check the name given with --nsdb or stored as the default NSDB, "
				   "and the resolver (/etc/hosts, DNS)");
	for (auto *ai = found; ai != nullptr; ai = ai->ai_next) {
		std::string a = numeric_address(ai->ai_addr, ai->ai_addrlen);
		if (std::find(c.addresses.begin(), c.addresses.end(), a) == c.addresses.end())
			c.addresses.push_back(a);
	}
	freeaddrinfo(found);
	std::string list;
	for (const auto &a : c.addresses)
		list += (list.empty() ? "" : ", ") + a;
	std::string detail = c.host + " is " + list;
	if (c.host != c.nsdb.host)
		detail += " (the loopback flag is on; " + c.nsdb.text() + " was asked for)";
	return step_ok(detail);
}

step_result check_reachable(check_context &c)
{
	if (c.local) {
		const std::string why = try_socket(c.host, static_cast<int>(c.time_limit() * 1000));
		if (!why.empty())
			return step_failed("the socket of " + c.nsdb.text() + " took no connection (" +
						   why + ")",
					   "is slapd listening there (its -h URLs name ldapi://)?");
		c.reachable = true;
		return step_ok("the socket of " + c.nsdb.text() + " took the connection");
	}
	if (c.addresses.empty())
		return step_skipped("the name did not resolve");
	struct addrinfo hints{};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	const std::string port = std::to_string(c.nsdb.port);
	const int ms = static_cast<int>(c.time_limit() * 1000);
	std::string failures;
	for (const auto &address : c.addresses) {
		struct addrinfo *ai = nullptr;
		if (getaddrinfo(address.c_str(), port.c_str(), &hints, &ai) != 0)
			continue;
		auto start = std::chrono::steady_clock::now();
		std::string why = try_connect(ai, ms);
		freeaddrinfo(ai);
		if (why.empty()) {
			auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
				std::chrono::steady_clock::now() - start);
			c.reachable = true;
			return step_ok(address + " port " + port + " took the connection in " +
				       std::to_string(took.count()) + " ms");
		}
		failures += (failures.empty() ? "" : "; ") + address + ": " + why;
	}
	return step_failed("no address of " + c.host + " took a connection on port " + port +
				   " (" + failures + ")",
			   "is the server running and listening on that address and port (its "
			   "listener URLs), and does no firewall stand between?");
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
		auto session = std::make_shared<kept_session>(c.nsdb, identity, c.options.timeout);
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
			c.bound = std::make_shared<kept_session>(c.nsdb, given_identity(c.options),
								 c.options.timeout);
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
	const bind_identity &identity = c.identity;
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
		c.bound = std::make_shared<kept_session>(c.nsdb, identity, c.options.timeout);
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
