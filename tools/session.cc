// SPDX-License-Identifier: MIT
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include <sys/time.h>
#include <unistd.h>

#include "connect_advice.h"
#include "library_log.h"
#include "owned.h"
#include "repository_use.h"

namespace fedfs::tool {
namespace {

// The message the deadline prints, in two buffers: the one not in use is
// written, then made the one in use, so that the signal never reads a
// message half written.
char deadline_messages[2][1024];
size_t deadline_message_lengths[2];
volatile sig_atomic_t deadline_message_in_use = 0;
// When the deadline passes.
std::chrono::steady_clock::time_point deadline_at;

extern "C" void command_deadline_passed(int)
{
	const int i = deadline_message_in_use;
	ssize_t ignored = write(STDERR_FILENO, deadline_messages[i], deadline_message_lengths[i]);
	(void)ignored;
	_exit(1);
}

// "no answer from the NSDB ... within the --timeout of N seconds".
std::string deadline_text(const struct timeval &limit, const std::string &nsdb)
{
	char seconds[64];
	std::snprintf(seconds, sizeof seconds, "%ld.%03ld", static_cast<long>(limit.tv_sec),
		      static_cast<long>(limit.tv_usec / 1000));
	return "no answer from the NSDB " + nsdb + " within the --timeout of " + seconds +
	       " seconds";
}

// What the deadline prints from now on: "fedfs: ", text and what to do.
void set_deadline_message(const std::string &text, const std::string &nsdb)
{
	const int next = 1 - deadline_message_in_use;
	const int n = std::snprintf(deadline_messages[next], sizeof deadline_messages[next],
				    "fedfs: %s; give it longer, or see each step with: fedfs --nsdb "
				    "%s nsdb check\n",
				    text.c_str(), nsdb.c_str());
	deadline_message_lengths[next] =
		n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof deadline_messages[next] - 1);
	deadline_message_in_use = next;
}

// The whole command ends once the --timeout has passed, whatever step it
// is in (connecting to a second address, a bind, a search).
void arm_command_deadline(const struct timeval &limit, const std::string &nsdb)
{
	static bool armed = false;
	if (std::exchange(armed, true))
		return;
	set_deadline_message(deadline_text(limit, nsdb), nsdb);
	deadline_at = std::chrono::steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
		      std::chrono::microseconds(limit.tv_usec);
	struct sigaction sa {};
	sa.sa_handler = command_deadline_passed;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval timer{};
	timer.it_value = limit;
	setitimer(ITIMER_REAL, &timer, nullptr);
}

// What is left of the --timeout for connecting, a little before the
// deadline, so that the library gives up first and tells which servers it
// tried.
struct timeval connect_limit_within_deadline()
{
	using namespace std::chrono;
	const auto left = duration_cast<microseconds>(deadline_at - steady_clock::now()) -
			  milliseconds(50);
	const long us = std::max<long>(static_cast<long>(left.count()), 10000);
	return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string store_tls_command(const nsdb_target &nsdb)
{
	return "fedfs --nsdb " + nsdb.host + ":" + std::to_string(nsdb.port) +
	       " settings store --security tls --cafile FILE";
}

// What the command line asks of the transport, against what the stored
// settings make the library do: TLS only when they say TLS (StartTLS, or
// ldaps on port 636 or where the TLS mode ldaps is stored).
void check_transport(const nsdb_target &nsdb, bool tls, bool ldaps)
{
	if (nsdb.scheme == ldap_scheme::ldapi) {
		if (nsdb.start_tls >= 2)
			throw usage_error("-ZZ asks for TLS, which a local socket (ldapi://) does "
					  "not carry");
		return;
	}
	const std::string uri = "ldaps://" + nsdb.text();
	if (nsdb.scheme == ldap_scheme::ldaps && !ldaps)
		throw usage_error(uri + ": the stored settings of the NSDB say " +
				  (tls ? "StartTLS on this port" : "plain LDAP") +
				  "; for ldaps store them so: fedfs --nsdb " + uri +
				  " settings store [--cafile FILE]");
	if (nsdb.scheme == ldap_scheme::ldap && ldaps)
		throw usage_error("ldap://" + nsdb.text() +
				  ": the stored settings of the NSDB say ldaps (TLS from the "
				  "first byte): name it " + uri);
	if (nsdb.start_tls == 0 || tls)
		return;
	if (nsdb.start_tls >= 2)
		throw usage_error("-ZZ asks for TLS, but the stored settings of the NSDB " +
				  nsdb.text() + " say plain LDAP: store them with: " +
				  store_tls_command(nsdb));
	std::fprintf(stderr,
		     "fedfs: -Z: the stored settings of the NSDB %s say plain LDAP, so this "
		     "session has no TLS (store them with: %s)\n",
		     nsdb.text().c_str(), store_tls_command(nsdb).c_str());
}

// The server a session talks to: after a failover the library names the
// NSDB first and the server that answered second in the session's URI.
std::string answering_server(LDAP *ld, const std::string &asked)
{
	char *uri = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS || uri == nullptr)
		return asked;
	std::string list(uri);
	ldap_memfree(uri);
	const size_t space = list.find(' ');
	if (space == std::string::npos)
		return asked;
	LDAPURLDesc *desc = nullptr;
	if (ldap_url_parse(list.c_str() + space + 1, &desc) != LDAP_URL_SUCCESS || desc == nullptr)
		return asked;
	std::string host = desc->lud_host != nullptr ? desc->lud_host : "";
	const int port = desc->lud_port;
	ldap_free_urldesc(desc);
	if (host.find(':') != std::string::npos)
		host = "[" + host + "]";
	return host + ":" + std::to_string(port);
}

} // namespace

std::string ldap_reason(int code)
{
	return std::string(ldap_err2string(code)) + " (" + std::to_string(code) + ")";
}

kept_session::kept_session(const nsdb_target &nsdb, const bind_identity &identity,
			   double timeout_seconds)
	: nsdb_(nsdb), where_(nsdb.text())
{
	if (timeout_seconds > 0) {
		double whole = std::floor(timeout_seconds);
		timeout_.tv_sec = static_cast<time_t>(whole);
		timeout_.tv_usec = static_cast<suseconds_t>((timeout_seconds - whole) * 1e6);
		arm_command_deadline(timeout_, nsdb.text());
	} else {
		timeout_.tv_sec = -1;
		timeout_.tv_usec = -1;
	}
	const bool local = nsdb.scheme == ldap_scheme::ldapi;
	if (local != identity.external)
		throw usage_error(local ? nsdb.text() + ": a local socket is reached with -Y EXTERNAL"
					: std::string("-Y EXTERNAL binds over a local socket: name it "
						      "with -H ldapi:// (ldapi:/// for the default one)"));
	// With the loopback flag on, the library connects to localhost; a
	// local socket has no settings.
	const std::string host = local ? nsdb.host : settings_host(nsdb);
	if (host != nsdb.host) {
		redirected_ = true;
		where_ = "localhost:" + std::to_string(nsdb.port) + " (the loopback flag is on; " +
			 nsdb.text() + " was asked for)";
	}
	// The stored security type and CA file, for what a failure means.
	owned_info stored = local ? owned_info() : stored_settings(host, nsdb.port);
	const bool tls = stored && stored->sectype != nullptr &&
			 sectype_to_int(stored->sectype) != 0;
	const bool ldaps = !local && stored_ldaps(host, nsdb.port, tls);
	check_transport(nsdb, tls, ldaps);
	const bool kerberos = identity.gssapi || (!local && stored_gssapi(host, nsdb.port));

	if (timeout_seconds > 0) {
		// The sessions made from here on take what is left of the limit
		// for their connect and their binds, failover included.
		const struct timeval left = connect_limit_within_deadline();
		(void)ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &left);
		(void)ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &left);
	}
	int rc = local		 ? nsdb_connect_sasl_ext(nsdb.host.c_str(), 0, "EXTERNAL", &ld_)
		 : identity.gssapi ? nsdb_connect_sasl_ext(nsdb.host.c_str(), nsdb.port, "GSSAPI", &ld_)
				   : nsdb_connect_ext(nsdb.host.c_str(), nsdb.port, identity.dn_or_null(),
						      identity.password_or_null(), &ld_);
	const std::string reason = library_reason();
	if (rc == 0 && ld_ != nullptr && timeout_seconds <= 0) {
		// Without --timeout the operations keep the session's own limits.
		struct timeval *limit = nullptr;
		if (ldap_get_option(ld_, LDAP_OPT_TIMEOUT, &limit) == LDAP_OPT_SUCCESS &&
		    limit != nullptr)
			timeout_ = *limit;
		ldap_memfree(limit);
	}
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	if (rc == 0 && ld_ != nullptr) {
		const std::string asked =
			redirected_ ? "localhost:" + std::to_string(nsdb.port) : nsdb.text();
		server_ = answering_server(ld_, asked);
		// A deadline that passes later says which server it waited for.
		if (timeout_seconds > 0 && server_ != asked)
			set_deadline_message(deadline_text(timeout_, where_) +
						     " (the session is on its replica " + server_ +
						     ", which answered the connection)",
					     nsdb.text());
	}
	if (rc != 0 || ld_ == nullptr) {
		if (ld_ != nullptr)
			ldap_unbind_ext_s(ld_, nullptr, nullptr);
		ld_ = nullptr;
		const connect_attempt attempt{
			nsdb, where_, identity, tls,
			stored && stored->certpath != nullptr ? stored->certpath : "", kerberos};
		connect_explanation e = explain_connect_failure(attempt, rc, reason);
		// The library gave up as the --timeout was all but gone: the
		// --timeout's message, with each server tried.
		if (timeout_seconds > 0 && (rc == LDAP_TIMEOUT || rc == LDAP_SERVER_DOWN) &&
		    std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline_at) {
			const size_t tried = e.cause.find("; servers tried: ");
			e.cause = deadline_text(timeout_, where_) +
				  (tried == std::string::npos ? std::string() : e.cause.substr(tried));
			e.code = LDAP_TIMEOUT;
		}
		throw connect_failure(e.cause, e.advice, e.code, e.tls_problem, reason, e.refused);
	}
	note("connected to the NSDB " + where_ + " with " +
	     (local ? "its local socket" : ldaps ? "ldaps" : tls ? "StartTLS" : "plain LDAP") +
	     ", bound " +
	     (local    ? std::string("with SASL EXTERNAL (this process's uid and gid)")
	      : kerberos ? std::string("with Kerberos")
	      : identity.given() ? "as " + identity.dn
	      : stored && stored->binddn != nullptr && *stored->binddn != '\0'
		      ? "anonymously, or as the stored " + std::string(stored->binddn) +
				" where the server refused that"
		      : std::string("anonymously")));
}

kept_session::~kept_session()
{
	if (ld_ != nullptr)
		ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

json kept_session::head() const
{
	json doc = json::object();
	if (redirected_) {
		doc["nsdb"] = "localhost:" + std::to_string(nsdb_.port);
		doc["loopback_for"] = nsdb_.text();
	} else {
		doc["nsdb"] = nsdb_.text();
	}
	if (!server_.empty())
		doc["server"] = server_;
	return doc;
}

void kept_session::fail(const std::string &what, int rc, const std::string &hint) const
{
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	std::string diagnostic;
	char *text = nullptr;
	if (ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_OPT_SUCCESS &&
	    text != nullptr) {
		diagnostic = text;
		ldap_memfree(text);
	}
	// 389 Directory Server ends some of its texts in a newline.
	while (!diagnostic.empty() && (diagnostic.back() == '\n' || diagnostic.back() == '\r' ||
				       diagnostic.back() == ' '))
		diagnostic.pop_back();
	std::string message = what + " on " + where_ + " failed: " + ldap_reason(rc);
	if (!diagnostic.empty())
		message += ", the server said \"" + escaped(diagnostic) + "\"";
	throw ldap_failure(message + hint, rc, diagnostic);
}

const struct timeval *kept_session::search_timeout() const
{
	return timeout_.tv_sec >= 0 ? &timeout_ : nullptr;
}

bool kept_session::entry_exists(const std::string &dn, const std::string &what) const
{
	char no_attributes[] = LDAP_NO_ATTRS;
	char *attrs[] = {no_attributes, nullptr};
	LDAPMessage *result = nullptr;
	int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
				   nullptr, nullptr, const_cast<struct timeval *>(search_timeout()),
				   1, &result);
	owned_message owned(result);
	if (rc == LDAP_NO_SUCH_OBJECT)
		return false;
	if (rc != LDAP_SUCCESS)
		fail(what, rc);
	return ldap_count_entries(ld_, result) > 0;
}

} // namespace fedfs::tool
