// SPDX-License-Identifier: MIT
// Opening and binding the LDAP session to an NSDB.
//
// The stored settings of the NSDB choose the security mode: plain LDAP,
// LDAP upgraded with StartTLS, or ldaps on port 636.  A simple bind comes
// first, and a SASL bind second where the server refused the simple
// method; when the caller gave no bind DN and the binds fail, the whole
// attempt is made once more with the stored credentials.  An NSDB whose
// settings name GSSAPI gets a Kerberos bind and no other.  Every session
// follows no referral, has time limits, and verifies a TLS server's
// certificate.  When the NSDB's own host cannot be reached, the replicas
// its settings list are tried in order, each with the same settings; a
// server of them that could not be reached lately is tried last.
#include "nsdb/sasl_interact.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sasl/sasl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include "fedfs.h"
#include "nsdb/gssapi_session.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/result_codes.h"
#include "nsdb/session_limits.h"
#include "nsdb/tls_handshake_limit.h"
#include "nsdb/unreachable_servers.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "platform/repository_error.h"
#include "platform/repository_file.h"
#include "settings/stored_settings.h"

namespace fedfs::nsdb {
namespace {

constexpr int ldaps_port = 636;

// What the credential group of the NSDB contributes to a connection.
struct stored_settings {
	int security = 0;
	unique_cstr certpath;
	unique_cstr binddn;
	unique_secret bindpw;
	// The replicas and the SASL mechanism, keytab and principal.
	settings::extension_record extension;

	bool credentials_usable() const { return binddn && bindpw; }
};

// No repository file at all (one that cannot be created, for a user
// without the right to): nothing is stored for any NSDB.
bool no_repository_file()
{
	struct stat st;
	return stat(platform::repository_path().c_str(), &st) != 0 && errno == ENOENT;
}

// The loopback flag and the settings stored for the connection host, read
// together.  Only "nothing stored" (no credential group, or one without a
// value) leaves everything unset: security 0, no CA file, no stored
// credentials.  Settings that exist but cannot be read, or copied, end the
// connection: going on would mean plain LDAP to an NSDB whose settings may
// say TLS.  Returns 0, or the code that ends it (logged).
int read_stored_settings(const char *host, int port, bool &loopback, stored_settings &s)
{
	platform::set_repository_error(platform::repository_error::none);
	settings::connection_settings stored;
	const settings::read_result result =
		settings::read_connection_settings(host, port, stored);
	loopback = stored.loopback;
	if (loopback)
		host = "localhost";
	if (result == settings::read_result::nothing_stored)
		return LDAP_SUCCESS;
	if (result == settings::read_result::failed) {
		const platform::repository_error why = platform::last_error();
		if (why == platform::repository_error::not_found ||
		    why == platform::repository_error::type_mismatch || no_repository_file())
			return LDAP_SUCCESS;
		const bool no_memory = why == platform::repository_error::no_memory ||
				       why == platform::repository_error::none;
		platform::log_message(LOG_ERR,
				      "nsdb_connect: the stored settings of %s:%d cannot be read "
				      "(%s); not connecting without them\n",
				      host, port,
				      why == platform::repository_error::none
					      ? "out of memory"
					      : platform::last_error_text());
		return no_memory ? LDAP_NO_MEMORY : LDAP_LOCAL_ERROR;
	}
	const settings::credential_record &c = stored.credentials;
	s.security = c.sectype ? sectype_to_int(c.sectype.get()) : 0;
	s.certpath.reset(dup_cstr_or_null(c.certpath.get()));
	s.binddn.reset(dup_cstr_or_null(c.binddn.get()));
	s.bindpw.reset(dup_cstr_or_null(c.bindpw.get()));
	s.extension = std::move(stored.extension);
	return LDAP_SUCCESS;
}

// Characters a host may carry into the URI as they are: those of host
// names, IPv4 addresses and bracketed IPv6 literals.  Anything else (a
// space or comma that would start a second URI, "/", "?", "#", "@", "%")
// is percent-encoded, so the text the caller named stays one host.
bool plain_host_char(unsigned char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       std::strchr("-._~:[]", c) != nullptr;
}

size_t encoded_host_length(const char *host) noexcept
{
	size_t n = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p)
		n += plain_host_char(*p) ? 1 : 3;
	return n;
}

char *encode_host(const char *host, char *out) noexcept
{
	static const char hex[] = "0123456789ABCDEF";
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
		if (plain_host_char(*p)) {
			*out++ = static_cast<char>(*p);
		} else {
			*out++ = '%';
			*out++ = hex[*p >> 4];
			*out++ = hex[*p & 0xf];
		}
	}
	return out;
}

// An IPv6 literal ("::1") goes into the URI in brackets; a host the caller
// bracketed already ("[::1]") stays as it is.
bool needs_brackets(const char *host) noexcept
{
	return host[0] != '[' && std::strchr(host, ':') != nullptr;
}

// "scheme://host:port"; throws std::bad_alloc.  Every connection makes
// one, so without printf's work.
unique_cstr make_uri(const char *scheme, const char *host, int port)
{
	const bool brackets = needs_brackets(host);
	const size_t scheme_length = std::strlen(scheme);
	// 16 bytes hold "://", ":", any int and the terminator.
	size_t size = scheme_length + encoded_host_length(host) + 16 + (brackets ? 2 : 0);
	unique_cstr uri(calloc_array<char>(size));
	char *p = uri.get();
	std::memcpy(p, scheme, scheme_length);
	p += scheme_length;
	std::memcpy(p, "://", 3);
	p += 3;
	if (brackets)
		*p++ = '[';
	p = encode_host(host, p);
	if (brackets)
		*p++ = ']';
	*p++ = ':';
	std::to_chars(p, uri.get() + size - 1, port);
	return uri;
}

// "dn: " and the bind DN; throws std::bad_alloc.
unique_cstr make_authorization_text(const char *binddn)
{
	size_t size = std::strlen(binddn) + 5;
	unique_cstr text(calloc_array<char>(size));
	std::snprintf(text.get(), size, "dn: %s", binddn);
	return text;
}

// The session's own TLS context: the server's certificate is always
// verified, whatever ldap.conf, an ldaprc or LDAPTLS_* in the environment
// say, and the CA file (when one is stored) applies to this session only.
// The new context takes both in before the first handshake.
int set_session_tls(LDAP *ld, const char *certpath) noexcept
{
	int demand = LDAP_OPT_X_TLS_DEMAND;
	int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
	if (rc != LDAP_OPT_SUCCESS)
		return rc;
	if (certpath != nullptr) {
		rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, certpath);
		if (rc != LDAP_OPT_SUCCESS)
			return rc;
	}
	int is_server = 0;
	return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
}

// The simple bind's result says the server refused the method itself, so
// that a SASL bind may still succeed.  After any other result (a wrong
// password above all) the same password is not sent a second time.
bool method_refused(int rc) noexcept
{
	switch (rc) {
	case LDAP_AUTH_METHOD_NOT_SUPPORTED:
	case LDAP_STRONG_AUTH_REQUIRED:
	case LDAP_CONFIDENTIALITY_REQUIRED:
	case LDAP_INAPPROPRIATE_AUTH:
	case LDAP_UNWILLING_TO_PERFORM:
		return true;
	default:
		return false;
	}
}

// The server could not be reached or did not answer in time: another bind
// or attempt would only wait again.
bool unreachable(int rc) noexcept
{
	return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR;
}

// The server is down, did not answer in time, or says it cannot serve now:
// another server of the NSDB may.  A refused bind or a failed check of a
// certificate is not the server's alone and would fail on any of them.
bool try_another_server(int rc) noexcept
{
	return unreachable(rc) || rc == LDAP_BUSY || rc == LDAP_UNAVAILABLE;
}

// libldap's own account of the last failure (the TLS layer's, after a
// failed handshake), logged after the failure's message at its priority.
void log_diagnostic(LDAP *ld, int priority) noexcept
{
	char *text = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) != LDAP_OPT_SUCCESS ||
	    text == nullptr)
		return;
	unique_ldap_string owned(text);
	if (text[0] != '\0')
		platform::log_message(priority, "nsdb_connect: diagnostic: %s\n", text);
}

// The connect limit for the first answers of a session, where it is the
// shorter limit.
void limit_first_answer(LDAP *ld, const struct timeval &operation_limit) noexcept
{
	struct timeval *connect = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect) != LDAP_OPT_SUCCESS ||
	    connect == nullptr)
		return;
	const struct timeval first = *connect;
	ldap_memfree(connect);
	const bool shorter = operation_limit.tv_sec < 0 ||
			     first.tv_sec < operation_limit.tv_sec ||
			     (first.tv_sec == operation_limit.tv_sec &&
			      first.tv_usec < operation_limit.tv_usec);
	if (shorter)
		(void)ldap_set_option(ld, LDAP_OPT_TIMEOUT, &first);
}

int simple_bind(LDAP *ld, const char *binddn, const char *bindpw) noexcept
{
	berval cred{};
	if (bindpw != nullptr) {
		cred.bv_val = const_cast<char *>(bindpw);
		cred.bv_len = std::strlen(bindpw);
	}
	return ldap_sasl_bind_s(ld, binddn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// One attempt: a fresh session, StartTLS when the mode asks (an ldaps
// connection is opened first), the simple bind, then the SASL bind; the
// TLS handshake has the connect limit either way (tls_handshake_limit.h).
// On success the bound session is stored in
// *out.  *fatal is set when a failure must not lead to a second attempt.
// With another server left to try, a server that does not answer StartTLS
// or the bind within the connect limit counts as unreachable (a stopped
// one accepts the connection and never answers); the session keeps its
// operation limit afterwards.
int connect_once(const char *host, int port, const stored_settings &settings,
		 const char *binddn, const char *bindpw, bool more_servers, unique_ldap *out,
		 bool *fatal)
{
	unique_cstr authorization;
	if (binddn != nullptr)
		authorization = make_authorization_text(binddn);

	const bool secure = settings.security != 0;
	const bool ldaps = secure && port == ldaps_port;
	const bool start_tls = secure && !ldaps;
	char simple_mech[] = "SIMPLE";
	char digest_mech[] = "DIGEST-MD5";
	char *name = secure ? authorization.get() : const_cast<char *>(binddn);
	cb_param_t answers{secure ? digest_mech : simple_mech, name, name,
			   const_cast<char *>(bindpw), nullptr};

	unique_cstr uri = make_uri(ldaps ? "ldaps" : "ldap", host, port);

	LDAP *raw = nullptr;
	int rc = ldap_initialize(&raw, uri.get());
	if (rc != LDAP_SUCCESS) {
		platform::log_message(LOG_WARNING, "nsdb_connect: ldap_initialize failed: %s\n",
				      ldap_err2string(rc));
		*fatal = true;
		return rc;
	}
	unique_ldap ld(raw);

	int version = LDAP_VERSION3;
	(void)ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
	// A referral would send the requests to a server reached without this
	// NSDB's security settings; the queries report one as a failure.
	(void)ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
	apply_session_limits(ld.get());
	const struct timeval operation_limit = session_operation_limit(ld.get());
	if (more_servers)
		limit_first_answer(ld.get(), operation_limit);
	auto bound = [&] {
		if (more_servers)
			(void)ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &operation_limit);
		*out = std::move(ld);
		return LDAP_SUCCESS;
	};

	if (secure) {
		const char *certpath = settings.certpath.get();
		// A relative path would name whatever file lies in the current
		// directory of each process.
		if (certpath != nullptr && certpath[0] != '/') {
			platform::log_message(LOG_ERR,
					      "nsdb_connect: the stored CA certificate file \"%s\" is "
					      "not an absolute path; store it again with its full "
					      "path\n",
					      certpath);
			*fatal = true;
			return LDAP_PARAM_ERROR;
		}
		rc = set_session_tls(ld.get(), certpath);
		if (rc != LDAP_OPT_SUCCESS) {
			platform::log_message(LOG_ERR,
					      "nsdb_connect: ldap_set_option(CERT) failed: %s\n",
					      ldap_err2string(rc));
			*fatal = true;
			return rc;
		}
	}

	if (ldaps) {
		rc = connect_within_limit(ld.get());
		if (rc != LDAP_SUCCESS) {
			platform::log_message(LOG_WARNING, "nsdb_connect: ldap_connect() failed: %s\n",
					      ldap_err2string(rc));
			// A timed-out handshake says so in the first line already; the
			// diagnostic would read as a failed certificate check.
			if (rc != LDAP_TIMEOUT)
				log_diagnostic(ld.get(), LOG_WARNING);
			*fatal = true;
			return rc;
		}
	}

	if (start_tls) {
		rc = start_tls_within_limit(ld.get());
		if (rc != LDAP_SUCCESS) {
			platform::log_message(LOG_ERR,
					      "nsdb_connect: ldap_start_tls_s() failed: %s\n",
					      ldap_err2string(rc));
			log_diagnostic(ld.get(), LOG_ERR);
			*fatal = true;
			return rc;
		}
	}

	// Kerberos when the settings name it, and nothing else: neither the
	// caller's DN nor the stored credentials are used.
	if (settings.extension.sasl_mech == settings::gssapi_mech) {
		rc = connection_gssapi_bind(
			ld.get(), host, port,
			gssapi_identity{settings.extension.keytab, settings.extension.principal},
			secure);
		if (rc == LDAP_SUCCESS)
			return bound();
		*fatal = true;
		return rc;
	}

	rc = simple_bind(ld.get(), binddn, bindpw);
	if (rc == LDAP_SUCCESS)
		return bound();
	platform::log_message(LOG_WARNING, "nsdb_connect: ldap_simple_bind_s() failed: %s\n",
			      ldap_err2string(rc));
	if (unreachable(rc)) {
		*fatal = true;
		return rc;
	}
	if (!method_refused(rc))
		return rc;

	rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, answers.mech, nullptr, nullptr,
					  LDAP_SASL_QUIET, saslcallback, &answers);
	if (rc == LDAP_SUCCESS)
		return bound();
	platform::log_message(LOG_WARNING,
			      "nsdb_connect: ldap_sasl_interactive_bind_s() failed: %s\n",
			      ldap_err2string(rc));
	return rc;
}

// The servers of the NSDB in the order they are tried: its own host, then
// each replica its settings list (a HOST alone on the NSDB's port).  With
// the loopback flag set, every connection goes to localhost: no replica.
std::vector<settings::server_address> servers_of(const char *conn_host, int port,
						 bool loopback, const stored_settings &s)
{
	std::vector<settings::server_address> servers{{conn_host, port}};
	if (loopback)
		return servers;
	for (const std::string &text : s.extension.replicas) {
		if (std::optional<settings::server_address> replica =
			    settings::parse_replica(text, port))
			servers.push_back(std::move(*replica));
		else
			platform::log_message(LOG_WARNING,
					      "nsdb_connect: the stored replica \"%s\" of %s:%d is "
					      "not HOST[:PORT]; it is not tried\n",
					      text.c_str(), conn_host, port);
	}
	return servers;
}

bool same_server(const settings::server_address &a, const settings::server_address &b)
{
	return a.port == b.port && a.host == b.host;
}

// Servers of the NSDB that could not be reached lately go after the others,
// in their order; they are still tried, last.
void try_answering_servers_first(std::vector<settings::server_address> &servers)
{
	auto down = std::stable_partition(servers.begin(), servers.end(), [](const auto &s) {
		return !unreachable_lately(s.host, s.port);
	});
	for (auto s = down; s != servers.end(); ++s)
		platform::log_message(LOG_INFO,
				      "nsdb_connect: %s:%d could not be reached lately; it is "
				      "tried after the other servers of the NSDB\n",
				      s->host.c_str(), s->port);
}

// One server: the attempt, and the one with the stored credentials.
int connect_server(const settings::server_address &server, const stored_settings &settings,
		   const char *binddn, const char *bindpw, bool more_servers,
		   unique_ldap *session)
{
	const char *host = server.host.c_str();
	bool fatal = false;
	int rc = connect_once(host, server.port, settings, binddn, bindpw, more_servers,
			      session, &fatal);
	// Only an anonymous caller falls back to the stored credentials, and
	// only once: the second attempt has a bind DN in use.
	if (rc != LDAP_SUCCESS && !fatal && binddn == nullptr && settings.credentials_usable())
		rc = connect_once(host, server.port, settings, settings.binddn.get(),
				  settings.bindpw.get(), more_servers, session, &fatal);
	return rc;
}

// After a failover the session names the NSDB's own host first, then the
// server that answered, so that nsdb_conn_info() and the caches of the
// _ext functions key it as the NSDB, not as the replica.  Requests keep
// going to the server that answered.
void name_nsdb_first(LDAP *ld, const settings::server_address &own,
		     const settings::server_address &answered, bool secure)
{
	auto scheme = [secure](int port) { return secure && port == ldaps_port ? "ldaps" : "ldap"; };
	unique_cstr first = make_uri(scheme(own.port), own.host.c_str(), own.port);
	unique_cstr second = make_uri(scheme(answered.port), answered.host.c_str(), answered.port);
	const std::string list = std::string(first.get()) + " " + second.get();
	(void)ldap_set_option(ld, LDAP_OPT_URI, list.c_str());
}

// gssapi_asked: a Kerberos bind whatever the stored mechanism (with the
// stored keytab and principal only where the settings name GSSAPI).
// Throws std::bad_alloc; the session made so far is released on the way.
int nsdb_connect_impl(const char *host, int port, const char *binddn, const char *bindpw,
		      LDAP **out, bool gssapi_asked = false)
{
	*out = nullptr;
	stored_settings settings;
	bool loopback = false;
	if (int rc = read_stored_settings(host, port, loopback, settings); rc != LDAP_SUCCESS)
		return rc;
	const char *conn_host = loopback ? "localhost" : host;
	if (gssapi_asked && settings.extension.sasl_mech != settings::gssapi_mech) {
		settings.extension.sasl_mech = settings::gssapi_mech;
		settings.extension.keytab.clear();
		settings.extension.principal.clear();
	}
	std::vector<settings::server_address> servers =
		servers_of(conn_host, port, loopback, settings);
	const settings::server_address own = servers.front();
	const bool replicated = servers.size() > 1;
	if (replicated)
		try_answering_servers_first(servers);

	unique_ldap session;
	int rc = LDAP_SERVER_DOWN;
	for (size_t i = 0; i < servers.size(); ++i) {
		const bool more = i + 1 < servers.size();
		rc = connect_server(servers[i], settings, binddn, bindpw, more, &session);
		if (rc == LDAP_SUCCESS) {
			if (replicated)
				forget_unreachable(servers[i].host, servers[i].port);
			if (!same_server(servers[i], own))
				name_nsdb_first(session.get(), own, servers[i],
						settings.security != 0);
			break;
		}
		if (replicated && try_another_server(rc))
			remember_unreachable(servers[i].host, servers[i].port);
		if (!more || !try_another_server(rc))
			break;
		platform::log_message(LOG_WARNING,
				      "nsdb_connect: %s:%d cannot be reached (%s); trying "
				      "%s %s:%d\n",
				      servers[i].host.c_str(), servers[i].port,
				      ldap_err2string(rc),
				      same_server(servers[i + 1], own) ? "its own host" : "the replica",
				      servers[i + 1].host.c_str(), servers[i + 1].port);
	}
	*out = session.release();
	return rc;
}

} // namespace

int saslcallback(LDAP *ld, unsigned flags, void *defaults, void *interact)
{
	(void)ld;
	(void)flags;
	const auto *answers = static_cast<const cb_param_t *>(defaults);
	const char *answer = nullptr;
	for (auto *in = static_cast<sasl_interact_t *>(interact); in->id != SASL_CB_LIST_END;
	     ++in) {
		switch (in->id) {
		case SASL_CB_USER:
			answer = answers->authzid;
			break;
		case SASL_CB_AUTHNAME:
			answer = answers->authid;
			break;
		case SASL_CB_PASS:
			answer = answers->passwd;
			break;
		case SASL_CB_GETREALM:
			answer = answers->realm;
			break;
		default:
			// An id we do not know gets nothing: the answer of the record
			// before it could be the password.
			answer = nullptr;
			break;
		}
		in->result = answer;
		in->len = answer != nullptr ? static_cast<unsigned>(std::strlen(answer)) : 0;
	}
	return 0;
}

} // namespace fedfs::nsdb

using namespace fedfs::nsdb;

extern "C" {

LDAP *nsdb_connect(const char *host, int port, const char *binddn, const char *bindpw)
{
	if (host == nullptr)
		return nullptr;
	return fedfs::at_boundary<LDAP *>(nullptr, nullptr, [&] {
		LDAP *ld = nullptr;
		(void)nsdb_connect_impl(host, port, binddn, bindpw, &ld);
		return ld;
	});
}

int nsdb_connect_ext(const char *host, int port, const char *binddn, const char *bindpw,
		     LDAP **out)
{
	if (out == nullptr)
		return bad_arguments;
	*out = nullptr;
	if (host == nullptr)
		return bad_arguments;
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER,
				  [&] { return nsdb_connect_impl(host, port, binddn, bindpw, out); });
}

int nsdb_connect_sasl_ext(const char *host, int port, const char *mech, LDAP **out)
{
	if (out == nullptr)
		return bad_arguments;
	*out = nullptr;
	if (host == nullptr || mech == nullptr)
		return bad_arguments;
	if (strcasecmp(mech, "GSSAPI") != 0) {
		fedfs::platform::log_message(
			LOG_ERR, "nsdb_connect: only the SASL mechanism GSSAPI is supported\n");
		return bad_arguments;
	}
	return fedfs::at_boundary(LDAP_NO_MEMORY, LDAP_OTHER, [&] {
		return nsdb_connect_impl(host, port, nullptr, nullptr, out, true);
	});
}

} // extern "C"
