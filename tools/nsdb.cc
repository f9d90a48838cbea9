// SPDX-License-Identifier: MIT
#include "nsdb.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "args.h"
#include "ldap_entries.h"
#include "library_log.h"
#include "owned.h"

namespace fedfs::tool {
namespace {

const char *environment(const char *name)
{
	const char *value = secure_getenv(name);
	return value != nullptr && *value != '\0' ? value : nullptr;
}

struct release_message {
	void operator()(LDAPMessage *m) const noexcept { ldap_msgfree(m); }
};
using owned_message = std::unique_ptr<LDAPMessage, release_message>;

char deadline_message[512];
size_t deadline_message_length;
// Standard error as the command started: while a library call runs, its log
// lines are collected from a redirected one.
int deadline_stderr = STDERR_FILENO;

extern "C" void command_deadline_passed(int)
{
	ssize_t ignored = write(deadline_stderr, deadline_message, deadline_message_length);
	(void)ignored;
	_exit(1);
}

// The whole command ends once the --timeout has passed, whatever step it
// is in (connecting to a second address, a bind, a search).
void arm_command_deadline(const struct timeval &limit, const std::string &nsdb)
{
	static bool armed = false;
	if (std::exchange(armed, true))
		return;
	if (int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3); fd >= 0)
		deadline_stderr = fd;
	int n = std::snprintf(deadline_message, sizeof deadline_message,
			      "fedfs: no answer from the NSDB %s within the --timeout of %ld.%03ld "
			      "seconds\n",
			      nsdb.c_str(), static_cast<long>(limit.tv_sec),
			      static_cast<long>(limit.tv_usec / 1000));
	deadline_message_length =
		n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof deadline_message - 1);
	struct sigaction sa {};
	sa.sa_handler = command_deadline_passed;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval timer{};
	timer.it_value = limit;
	setitimer(ITIMER_REAL, &timer, nullptr);
}


// The stored settings of the NSDB name GSSAPI.
bool stored_gssapi(const std::string &host, int port)
{
	library_log log;
	nsdb_ext_info_t *raw = nullptr;
	if (fedfs_zorb_ext_lookup(host.c_str(), port, &raw) != 0)
		return false;
	owned_ext_info ext(raw);
	return ext->sasl_mech != nullptr && strcasecmp(ext->sasl_mech, "GSSAPI") == 0;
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

// The library's account of every server of a replicated NSDB it tried,
// "" when it tried one.
std::string servers_tried(const library_log &log)
{
	const std::string line = log.line("nsdb_connect: servers tried for ");
	const size_t colon = line.find(": ", std::strlen("nsdb_connect: servers tried for "));
	if (colon == std::string::npos)
		return {};
	return "servers tried: " + line.substr(colon + 2);
}

} // namespace

void require_repository()
{
	library_log log;
	int flag = fedfs_use_loopback();
	log.stop();
	if (flag < 0)
		throw operation_failed("the settings repository cannot be used" +
				       log.reason("", true));
}

nsdb_target default_nsdb()
{
	const char *env_host = environment("FEDFS_NSDB_HOST");
	const char *env_port = environment("FEDFS_NSDB_PORT");
	if (env_host == nullptr || env_port == nullptr)
		require_repository();
	nsdb_target target;
	std::string port;
	{
		library_log log;
		target.host = take(fedfs_get_default_host());
		port = take(fedfs_get_default_port());
	}
	// The stored port belongs to the stored host, not to one from the
	// environment.
	target.port = env_host != nullptr && env_port == nullptr
			      ? ldap_default_port
			      : parse_port(port, "the default NSDB port");
	return target;
}

nsdb_target choose_nsdb(const global_options &options)
{
	if (options.nsdb.empty())
		return default_nsdb();
	nsdb_address address = parse_nsdb_address(options.nsdb, "--nsdb");
	nsdb_target target{address.host, address.port};
	if (target.port != 0)
		return target;
	target.port = ldap_default_port;
	try {
		nsdb_target fallback = default_nsdb();
		if (strcasecmp(fallback.host.c_str(), target.host.c_str()) == 0)
			target.port = fallback.port;
	} catch (const operation_failed &) {
		// No default NSDB to take a port from: the LDAP port it is.
	}
	return target;
}

std::optional<secret> given_password(const global_options &options, std::string &refused_hint)
{
	if (options.prompt_password && !options.password_file.empty())
		throw usage_error("-W and -y both give the password: choose one");
	if (options.prompt_password)
		return prompt_password("Enter LDAP Password: ");
	if (options.password_file.empty())
		return std::nullopt;
	password_file file = read_password_file(options.password_file);
	if (file.ends_in_newline)
		refused_hint = "; the password file " + options.password_file +
			       " ends in a newline, which is part of the password (as for "
			       "ldapsearch -y): remove it if it is not";
	return std::move(file.password);
}

bind_identity given_identity(const global_options &options)
{
	bind_identity identity;
	bool password_given = options.prompt_password || !options.password_file.empty();
	if (options.prompt_password && !options.password_file.empty())
		throw usage_error("-W and -y both give the password: choose one");
	if (!options.sasl_mech.empty()) {
		if (strcasecmp(options.sasl_mech.c_str(), "GSSAPI") != 0)
			throw usage_error("-Y: the only SASL mechanism is GSSAPI");
		if (!options.binddn.empty() || password_given)
			throw usage_error("-Y GSSAPI binds with Kerberos, -D, -W and -y with a "
					  "password: choose one");
		identity.gssapi = true;
		return identity;
	}
	if (options.binddn.empty()) {
		if (password_given)
			throw usage_error("-W and -y give the password of a bind DN: add -D BINDDN");
		return identity;
	}
	if (!password_given)
		throw usage_error("-D needs a password: add -W to type it or -y FILE to read it");
	identity.dn = options.binddn;
	identity.password = given_password(options, identity.refused_hint);
	return identity;
}

std::string settings_host(const nsdb_target &nsdb)
{
	library_log log;
	return fedfs_use_loopback() == 1 ? std::string("localhost") : nsdb.host;
}

bind_identity update_identity(const global_options &options, const nsdb_target &nsdb)
{
	bind_identity identity = given_identity(options);
	if (identity.given())
		return identity;

	require_repository();
	const std::string host = settings_host(nsdb);
	if (stored_gssapi(host, nsdb.port)) {
		identity.gssapi = true;
		return identity;
	}
	owned_info info;
	{
		library_log log;
		info.reset(fedfs_zorb_lookup(host.c_str(), nsdb.port, 0));
	}
	if (!info || info->binddn == nullptr || *info->binddn == '\0')
		return identity;
	if (info->bindpw == nullptr && isatty(STDIN_FILENO))
		info.reset(fedfs_zorb_lookup(host.c_str(), nsdb.port, 1));
	if (!info || info->binddn == nullptr)
		return identity;
	identity.dn = info->binddn;
	if (info->bindpw != nullptr && *info->bindpw != '\0')
		identity.password = secret::copy_of(info->bindpw);
	return identity;
}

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
	// With the loopback flag on, the library connects to localhost.
	if (settings_host(nsdb) != nsdb.host) {
		redirected_ = true;
		where_ = "localhost:" + std::to_string(nsdb.port) + " (the loopback flag is on; " +
			 nsdb.text() + " was asked for)";
	}
	// libldap's first use (its SASL plugins may complain) is collected too.
	library_log log;
	if (timeout_seconds > 0) {
		// The sessions made from here on take the limit for their
		// connect and their binds too.
		(void)ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &timeout_);
		(void)ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &timeout_);
	}
	int rc = identity.gssapi
			 ? nsdb_connect_sasl_ext(nsdb.host.c_str(), nsdb.port, "GSSAPI", &ld_)
			 : nsdb_connect_ext(nsdb.host.c_str(), nsdb.port, identity.dn_or_null(),
					    identity.password_or_null(), &ld_);
	log.stop();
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
	if (rc == 0 && ld_ != nullptr)
		server_ = answering_server(ld_, redirected_ ? "localhost:" + std::to_string(nsdb.port)
							    : nsdb.text());
	if (rc != 0 || ld_ == nullptr) {
		if (ld_ != nullptr)
			ldap_unbind_ext_s(ld_, nullptr, nullptr);
		ld_ = nullptr;
		// The result is that of the last bind tried (the SASL one); the
		// log tells why the simple bind before it failed.
		std::string why = ldap_reason(rc);
		std::string first = log.line("nsdb_connect: ");
		bool refused = rc == LDAP_INVALID_CREDENTIALS ||
			       first.find(ldap_err2string(LDAP_INVALID_CREDENTIALS)) != std::string::npos;
		// A Kerberos bind's failure says what went wrong and what to do.
		const std::string kerberos = log.line("nsdb_connect: the GSSAPI bind to ");
		if (!kerberos.empty())
			why += "; " + kerberos.substr(std::strlen("nsdb_connect: "));
		else if (!first.empty() && first.find(ldap_err2string(rc)) == std::string::npos)
			why += "; " + first;
		if (const std::string tried = servers_tried(log); !tried.empty())
			why += "; " + tried;
		const std::string tls = tls_advice(nsdb, log);
		throw connect_failure("connecting to the NSDB " + where_ + " failed: " + why +
					      (refused ? identity.refused_hint : std::string()) + tls,
				      refused ? LDAP_INVALID_CREDENTIALS : rc, tls);
	}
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

bool kept_session::fsn_exists(const std::string &fsnuuid) const
{
	std::vector<std::string> bases;
	{
		nce_list nces;
		list_nsdb_nces(*this, nces);
		for (int i = 0; i < nces.count; ++i)
			if (nces.entries[i]->dn != nullptr)
				bases.push_back(nces.entries[i]->dn);
	}
	if (bases.empty())
		bases.push_back(default_nce("--nce"));
	// The UUID passed check_uuid: hexadecimal digits and dashes only.
	const std::string filter = "(&(objectClass=fedfsFsn)(fedfsFsnUuid=" + fsnuuid + "))";
	char no_attributes[] = LDAP_NO_ATTRS;
	char *attrs[] = {no_attributes, nullptr};
	for (const auto &base : bases) {
		LDAPMessage *result = nullptr;
		int rc = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
					   attrs, 0, nullptr, nullptr,
					   const_cast<struct timeval *>(search_timeout()), 1, &result);
		owned_message owned(result);
		if (rc == LDAP_NO_SUCH_OBJECT)
			continue;
		if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED)
			fail("looking for the FSN " + fsnuuid, rc);
		if (ldap_count_entries(ld_, result) > 0)
			return true;
	}
	return false;
}

std::string tls_advice(const nsdb_target &nsdb, const library_log &log)
{
	const std::string start_tls = log.line("nsdb_connect: ldap_start_tls_s() failed: ");
	const std::string diagnostic = log.line("nsdb_connect: diagnostic: ");
	const std::string check = "; check it with: openssl s_client -connect " + nsdb.text() +
				  (nsdb.port == 636 ? "" : " -starttls ldap") + " -CAfile CAFILE";
	if (!start_tls.empty() &&
	    (start_tls.find(ldap_err2string(LDAP_PROTOCOL_ERROR)) != std::string::npos ||
	     diagnostic.find("unsupported extended operation") != std::string::npos))
		return ". The server does not offer StartTLS: enable TLS on it, or store "
		       "--security none for this NSDB";
	const bool handshake =
		(!start_tls.empty() &&
		 start_tls.find(ldap_err2string(LDAP_CONNECT_ERROR)) != std::string::npos) ||
		(nsdb.port == 636 && !diagnostic.empty());
	if (handshake)
		return ". The TLS handshake failed, most likely on the server's certificate: it is "
		       "not signed by the stored CA file, it names another host than " +
		       nsdb.host +
		       ", or it has expired. Store the CA that signed it with fedfs settings "
		       "store --security tls --cafile FILE" +
		       check;
	return {};
}

nce_list::~nce_list()
{
	if (entries != nullptr)
		free_nces(count, entries);
}

void list_nsdb_nces(const kept_session &session, nce_list &out)
{
	library_log log;
	int rc = list_nces_ext(session.get(), &out.count, &out.entries);
	log.stop();
	if (rc == LDAP_NO_MEMORY && out.count == 0) {
		std::string misspelled = misspelled_nce(session);
		if (!misspelled.empty())
			throw operation_failed("listing the NCEs on " + session.where() + " failed: " +
					       escaped(misspelled) + "; fedfs nsdb prepare NCE-DN writes it "
					       "again in the root entry's spelling");
	}
	// NCEs that came before a naming context failed still count.
	if (rc != 0 && out.count == 0)
		session.fail("listing the NCEs", rc);
}

std::string misspelled_nce(const kept_session &session)
{
	ldap_entry root;
	if (read_entry(session.get(), "", {"namingContexts"}, session.search_timeout(), root) !=
	    LDAP_SUCCESS)
		return {};
	for (const auto &context : root["namingContexts"]) {
		ldap_entry entry;
		if (read_entry(session.get(), context, {"fedfsNceDN"}, session.search_timeout(),
			       entry) != LDAP_SUCCESS)
			continue;
		for (const auto &value : entry["fedfsNceDN"])
			if (value.find(context) == std::string::npos)
				return "the fedfsNceDN value " + value + " of " + context +
				       " does not spell the naming context as the root entry does (" +
				       context + "), so clients cannot find the NCE";
	}
	return {};
}

std::string kept_session::default_nce(const char *option) const
{
	{
		nce_list nces;
		list_nsdb_nces(*this, nces);
		if (nces.count > 0 && nces.entries[0]->dn != nullptr)
			return nces.entries[0]->dn;
	}

	const std::string host = settings_host(nsdb_);
	owned_info info;
	{
		library_log log;
		info.reset(fedfs_zorb_lookup(host.c_str(), nsdb_.port, 0));
	}
	if (info && info->nce != nullptr && *info->nce != '\0')
		return info->nce;
	throw operation_failed("the NSDB " + where_ +
			       " publishes no NCE and its settings name none: give " + option + " DN");
}

} // namespace fedfs::tool
