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
#include <sys/time.h>
#include <unistd.h>

#include "args.h"
#include "library_log.h"
#include "owned.h"

namespace fedfs::tool {

nsdb_target choose_nsdb(const global_options &options)
{
	nsdb_target target;
	if (!options.nsdb.empty()) {
		nsdb_address address = parse_nsdb_address(options.nsdb, "--nsdb");
		target.host = address.host;
		target.port = address.port;
	}
	if (target.host.empty())
		target.host = take(fedfs_get_default_host());
	if (target.port == 0)
		target.port = parse_port(take(fedfs_get_default_port()),
					 "the default NSDB port");
	return target;
}

bind_identity given_identity(const global_options &options)
{
	bind_identity identity;
	bool password_given = options.prompt_password || !options.password_file.empty();
	if (options.prompt_password && !options.password_file.empty())
		throw usage_error("-W and -y both give the password: choose one");
	if (options.binddn.empty()) {
		if (password_given)
			throw usage_error("-W and -y give the password of a bind DN: add -D BINDDN");
		return identity;
	}
	if (!password_given)
		throw usage_error("-D needs a password: add -W to type it or -y FILE to read it");
	identity.dn = options.binddn;
	identity.password = options.prompt_password
				    ? prompt_password("Enter LDAP Password: ")
				    : read_password_file(options.password_file);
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

	const std::string host = settings_host(nsdb);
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

namespace {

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

} // namespace

kept_session::kept_session(const nsdb_target &nsdb, const bind_identity &identity,
			   double timeout_seconds)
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
	// libldap's first use (its SASL plugins may complain) is collected too.
	library_log log;
	if (timeout_seconds > 0) {
		// The sessions made from here on take the limit for their
		// connect and their binds too.
		(void)ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &timeout_);
		(void)ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &timeout_);
	}
	int rc = nsdb_connect_ext(nsdb.host.c_str(), nsdb.port, identity.dn_or_null(),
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
	if (rc != 0 || ld_ == nullptr) {
		if (ld_ != nullptr)
			ldap_unbind_ext_s(ld_, nullptr, nullptr);
		ld_ = nullptr;
		// The result is that of the last bind tried (the SASL one); the
		// log tells why the simple bind before it failed.
		std::string why = ldap_reason(rc);
		std::string first = log.line("nsdb_connect: ");
		if (!first.empty() && first.find(ldap_err2string(rc)) == std::string::npos)
			why += "; " + first;
		throw operation_failed("connecting to the NSDB " + nsdb.text() + " failed: " + why +
				       tls_advice(nsdb, log));
	}
}

kept_session::~kept_session()
{
	if (ld_ != nullptr)
		ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

bool wants_kept_session(const global_options &options)
{
	return options.timeout > 0 || !options.binddn.empty();
}

nce_list::~nce_list()
{
	if (entries != nullptr)
		free_nces(count, entries);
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

std::string no_connection(const nsdb_target &nsdb, const library_log &log)
{
	return "cannot connect to the NSDB " + nsdb.text() + log.reason("nsdb_connect: ") +
	       tls_advice(nsdb, log);
}

void list_nsdb_nces(const nsdb_target &nsdb, const kept_session *session, nce_list &out)
{
	library_log log;
	if (session == nullptr) {
		int count = list_nces(nsdb.host.c_str(), nsdb.port, &out.entries);
		log.stop();
		if (count < 0)
			throw operation_failed(no_connection(nsdb, log));
		out.count = count;
		return;
	}
	int rc = list_nces_ext(session->get(), &out.count, &out.entries);
	log.stop();
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	// NCEs that came before a naming context failed still count.
	if (rc != 0 && out.count == 0)
		throw operation_failed("listing the NCEs of " + nsdb.text() +
				       " failed: " + ldap_reason(rc));
}

std::string default_nce(const nsdb_target &nsdb, const kept_session *session,
			const char *option)
{
	{
		nce_list nces;
		list_nsdb_nces(nsdb, session, nces);
		if (nces.count > 0 && nces.entries[0]->dn != nullptr)
			return nces.entries[0]->dn;
	}

	const std::string host = settings_host(nsdb);
	owned_info info;
	{
		library_log log;
		info.reset(fedfs_zorb_lookup(host.c_str(), nsdb.port, 0));
	}
	if (info && info->nce != nullptr && *info->nce != '\0')
		return info->nce;
	throw operation_failed("the NSDB " + nsdb.text() +
			       " publishes no NCE and its settings name none: give " + option + " DN");
}

} // namespace fedfs::tool
