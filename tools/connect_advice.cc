// SPDX-License-Identifier: MIT
#include "connect_advice.h"

#include <ldap.h>

#include "repository_use.h"

namespace fedfs::tool {
namespace {

// The library's lines begin with the function that logged them.
std::string without_prefix(std::string text)
{
	constexpr std::string_view prefix = "nsdb_connect: ";
	for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;)
		if (at == 0 || text.compare(at - 2, 2, "; ") == 0)
			text.erase(at, prefix.size());
		else
			at += prefix.size();
	return text;
}

std::string result_text(int rc)
{
	return std::string(ldap_err2string(rc)) + ", " + std::to_string(rc);
}

bool contains(const std::string &text, std::string_view part)
{
	return text.find(part) != std::string::npos;
}

// The library's diagnostic line (libldap's or the TLS layer's), or "".
std::string diagnostic_of(const std::string &reason)
{
	constexpr std::string_view marker = "diagnostic: ";
	std::size_t at = reason.find(marker);
	if (at == std::string::npos)
		return {};
	std::string text = reason.substr(at + marker.size());
	return text.substr(0, text.find("; "));
}

constinit bool within_check = false;

// The next step of last resort: the check that tells each step, or, within
// it, the server's own log.
std::string next_step(const connect_attempt &a)
{
	if (within_check)
		return "look at the server's log";
	return "see each step with: fedfs --nsdb " + a.nsdb.text() + " nsdb check";
}

std::string store_command(const connect_attempt &a, const std::string &what)
{
	return "fedfs --nsdb " + a.nsdb.text() + " " + what;
}

constexpr int refusals[] = {LDAP_INAPPROPRIATE_AUTH,	     LDAP_INSUFFICIENT_ACCESS,
			     LDAP_UNWILLING_TO_PERFORM,	     LDAP_STRONG_AUTH_REQUIRED,
			     LDAP_CONFIDENTIALITY_REQUIRED, LDAP_AUTH_METHOD_NOT_SUPPORTED};

// The server refused the bind (rather than the password): rc, or the
// simple bind before the SASL bind whose result rc is.
bool bind_refused(int rc, const std::string &reason)
{
	for (int code : refusals)
		if (rc == code ||
		    contains(reason, std::string("ldap_simple_bind_s() failed: ") +
					     ldap_err2string(code)))
			return true;
	return false;
}

// A StartTLS or ldaps connection that failed: what it most likely means.
bool explain_tls(const connect_attempt &a, int rc, const std::string &reason,
		 connect_explanation &out)
{
	const bool start_tls = contains(reason, "ldap_start_tls_s() failed");
	const bool ldaps = contains(reason, "ldap_connect() failed");
	if (!start_tls && !ldaps)
		return false;
	const std::string diagnostic = diagnostic_of(reason);
	const std::string said = " (" + result_text(rc) +
				 (diagnostic.empty() ? "" : ": " + diagnostic) + ")";
	if (start_tls && contains(reason, "answers as an ldaps listener")) {
		out.cause = "the NSDB " + a.where + " speaks TLS from the first byte (ldaps) on "
			    "port " + std::to_string(a.nsdb.port) + ", not StartTLS" + said;
		out.advice = "store it so: fedfs --nsdb ldaps://" + a.nsdb.text() +
			     " settings store";
	} else if (start_tls && (rc == LDAP_PROTOCOL_ERROR ||
				 contains(diagnostic, "unsupported extended operation"))) {
		out.cause = "the NSDB " + a.where + " does not offer StartTLS" + said;
		out.advice = "enable TLS on the server, or store --security none for this NSDB: " +
			     store_command(a, "settings store --security none");
	} else if (rc == LDAP_CONNECT_ERROR || (ldaps && !diagnostic.empty())) {
		const std::string ca = a.cafile.empty() ? "the system's CA certificates"
							: "the stored CA file " + a.cafile;
		out.cause = "the TLS handshake with the NSDB " + a.where +
			    " failed, most likely on the server's certificate" + said;
		out.advice = "the certificate must be signed by " + ca + ", name " + a.nsdb.host +
			     " and be current: store the CA that signed it with " +
			     store_command(a, "settings store --security tls --cafile FILE") +
			     ", and look at it with: openssl s_client -connect " + a.nsdb.text() +
			     (ldaps ? "" : " -starttls ldap") + " -CAfile CAFILE";
	} else if (rc == LDAP_TIMEOUT) {
		out.cause = "the NSDB " + a.where + " did not finish " +
			    (ldaps ? "the TLS handshake" : "StartTLS") + " in time" + said;
		out.advice = "is its server stopped or overloaded? Give it longer with --timeout "
			     "SECONDS, or " +
			     next_step(a);
	} else {
		out.cause = std::string(ldaps ? "the TLS connection" : "StartTLS") +
			    " with the NSDB " + a.where + " failed" + said;
		out.advice = (ldaps ? std::string() : "if the server speaks TLS from the first byte "
						       "(ldaps) on this port, StartTLS cannot work "
						       "there; ") +
			     next_step(a);
	}
	out.tls_problem = out.advice;
	return true;
}

// The library's account of every server of a replicated NSDB it tried,
// "" when it tried one.
std::string servers_tried(const std::string &reason)
{
	constexpr std::string_view marker = "servers tried for ";
	std::size_t at = reason.find(marker);
	if (at == std::string::npos)
		return {};
	std::size_t colon = reason.find(": ", at + marker.size());
	if (colon == std::string::npos)
		return {};
	return "; servers tried: " + reason.substr(colon + 2, reason.find("; nsdb_connect: ", colon) -
								      (colon + 2));
}

// What the failure means, from the kind of failure.
connect_explanation explain(const connect_attempt &a, int rc, const std::string &reason)
{
	connect_explanation out{{}, {}, {}, rc, bind_refused(rc, reason)};
	const std::string said = " (" + result_text(rc) + ")";
	if (contains(reason, "the stored settings of") && contains(reason, "cannot be read")) {
		out.cause = without_prefix(reason);
		out.advice = repository_problem("");
		out.advice = out.advice.substr(out.advice.find("; ") + 2);
		return out;
	}
	if (contains(reason, "stored CA certificate file")) {
		out.cause = without_prefix(reason);
		out.advice = "store it again by its absolute path: " +
			     store_command(a, "settings store --cafile /PATH/TO/CA.pem");
		return out;
	}
	if (explain_tls(a, rc, reason, out))
		return out;
	if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
		const bool replicas = !servers_tried(reason).empty();
		out.cause = "cannot reach the NSDB " + a.where + said +
			    (replicas ? ", nor its stored replicas" : "");
		out.advice = "is an LDAP server listening there? Check the host and port (--nsdb "
			     "HOST:PORT, or the default NSDB: fedfs settings default), then " +
			     next_step(a);
		return out;
	}
	if (rc == LDAP_TIMEOUT) {
		out.cause = "the NSDB " + a.where + " did not answer in time" + said;
		out.advice = "is its server stopped or overloaded? Give it longer with --timeout "
			     "SECONDS, or " +
			     next_step(a);
		return out;
	}
	if (a.identity.external) {
		out.cause = "the SASL EXTERNAL bind over the local socket of " + a.where +
			    " failed" + said + (reason.empty() ? "" : ": " + without_prefix(reason));
		out.advice = "is the server listening on that socket (slapd -h \"ldapi:///\"), and "
			     "does it let this user bind there? As root, Debian's slapd does";
		return out;
	}
	if (a.kerberos && contains(reason, "GSSAPI")) {
		out.cause = "the Kerberos bind to the NSDB " + a.where + " failed: " +
			    without_prefix(reason);
		out.advice = within_check ? "see the Kerberos step"
					  : "see each step, the ticket and the server's answer, with: "
					    "fedfs --nsdb " +
						    a.nsdb.text() + " nsdb check (fedfs(1), KERBEROS)";
		return out;
	}
	if (rc == LDAP_INVALID_CREDENTIALS) {
		out.cause = "the NSDB " + a.where + " refused the bind DN and password" + said +
			    a.identity.refused_hint;
		out.advice = a.identity.given() && !a.identity.stored
				     ? "check -D " + a.identity.dn + " and its password"
				     : "the stored bind DN or password is wrong: store the right ones "
				       "with " +
					       store_command(a, "-D BINDDN -W settings store");
		return out;
	}
	if (!a.identity.given() && bind_refused(rc, reason)) {
		out.cause = "the NSDB " + a.where + " refused an anonymous bind" + said;
		out.advice = rc == LDAP_CONFIDENTIALITY_REQUIRED
				     ? "it wants TLS: " +
					       store_command(a, "settings store --security tls "
								"--cafile FILE")
				     : "give -D BINDDN with -W or -y FILE, or store them for the "
				       "NSDB: " +
					       store_command(a, "-D BINDDN -W settings store");
		return out;
	}
	out.cause = "connecting to the NSDB " + a.where + " failed" + said +
		    (reason.empty() ? "" : ": " + without_prefix(reason));
	out.advice = next_step(a);
	return out;
}

} // namespace

void advise_within_check()
{
	within_check = true;
}

connect_explanation explain_connect_failure(const connect_attempt &a, int rc,
					    const std::string &reason)
{
	connect_explanation out = explain(a, rc, reason);
	if (!contains(out.cause, "servers tried"))
		out.cause += servers_tried(reason);
	return out;
}

} // namespace fedfs::tool
