// SPDX-License-Identifier: MIT
// A real NSDB for the test programs: an OpenLDAP slapd holding the FedFS
// schema, started by scripts/nsdb-server in a temporary directory and
// listening on ldap://127.0.0.1 at a free port.  In a program that CTest
// runs against 389 Directory Server, the shared server is the run's 389
// instance instead (see kind()).
//
// Getting one
//   nsdb_server &srv = nsdb_server::shared();
//       The program's shared server, started on first use (about half a
//       second) and stopped at exit.  A test that changes its content or its
//       configuration puts it back: srv.reset() for the content,
//       srv.reconfigure({}) for the configuration.
//   nsdb_server own({.tls = true, .refuse_anonymous = true});
//       A private server, stopped and removed with the object.  Starting one
//       with .ldaps_636 where port 636 cannot be bound throws
//       nsdb_server_unavailable: catch it and GTEST_SKIP() with its what().
//   Every failure to start, stop or load throws std::runtime_error with the
//   tool's output, so a test fails loudly.  A server also stops by itself
//   once the test program is gone, even after a crash.
//
// Where it is
//   uri()              "ldap://127.0.0.1:PORT" (StartTLS there when .tls)
//   host(), port()     "127.0.0.1" and PORT
//   admin_dn()         "cn=admin,SUFFIX"; writes everywhere, has no limits
//   admin_password()   generated for this server (dir()/admin.pw, 0600)
//   suffix(), nce_dn() the naming context ("o=fedfs") and its NCE
//                      ("ou=fedfs,o=fedfs"); the root entry carries
//                      fedfsNsdbContainerInfo with fedfsNceDN = nce_dn()
//   second_suffix(), second_nce_dn()   the same for .second_suffix, else ""
//   ca_file()          the throwaway CA with .tls, else ""; the server
//                      certificate names localhost and 127.0.0.1
//   ldaps_uri(), ldaps_port()   a second listener speaking ldaps (.tls)
//   ldapi_socket()     with .ldapi: the path of its local socket
//   ldaps636_host()    with .ldaps_636: a loopback address 127.x.y.z of this
//                      server only, where it speaks ldaps on port 636 (the
//                      certificate names it too)
//   pid()              slapd's pid, for SIGSTOP/SIGKILL fault tests; call
//                      restart() afterwards (or stop(), start())
//   replica_uri(), replica_port(), replica_pid()   with .replicated: the
//                      second server of the pair; after killing one of the
//                      two, start_missing() starts it again
//   dir()              the server's directory (slapd.conf, server.env, ...)
//   kerberos()         with .kerberos: the throwaway realm (see below)
//
// Kerberos (.kerberos)
//   A realm of its own on loopback whose KDC starts and stops with the
//   server.  A client sets KRB5_CONFIG to kerberos().krb5_config (the realm's
//   private profile: no /etc/krb5.conf is read), names the server
//   kerberos().host ("localhost", no canonicalization: LDAP_OPT_X_SASL_NOCANON)
//   and binds with GSSAPI as kerberos().client_principal from
//   kerberos().client_keytab; slapd maps that principal to
//   kerberos().writer_dn, which may write everywhere.
//   kadmin(query)      runs one kadmin.local query in the realm (principals
//                      and keytabs for the error cases); throws on failure
//
// Content (as the admin, over LDAP)
//   load_ldif(text)    adds the entries of text, or applies its changetype
//                      records (ldapmodify -a); stops at the first error
//   search_ldif(base, filter, scope, attrs)   ldapsearch -LLL output as the
//                      admin, "" when base does not exist
//   delete_subtree(dn) deletes dn and everything below it; a missing dn is
//                      fine
//   reset()            every naming context back to its first entries only
//
// Configuration (restarts on the same port; data, password and CA kept)
//   reconfigure(opts)  with other options, e.g. {.size_limit = 2} or
//                      {.second_suffix = "o=other"}; .suffix cannot change.
//                      On the run's 389 instance only the limits change
//                      (live, no restart; 389 limits each page of itself)
//   options()          the options in force
//   stop(), start(), restart(), running()
#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fedfs::test {

struct nsdb_server_options {
	std::string suffix = "o=fedfs";
	// A second naming context with its own database and NCE ou=fedfs,DN.
	std::string second_suffix;
	// At most this many entries per search for everyone but the admin;
	// 0 for the server's own limit (500 on slapd, 2000 on 389).
	int size_limit = 0;
	// 389 Directory Server only: at most this many entries looked through
	// per search, a paged one as a whole (11 past it); 0 for its own 5000.
	int lookthrough_limit = 0;
	// With size_limit: a paged search may bring any number of pages of at
	// most size_limit entries each (as 389 Directory Server limits).
	bool limit_each_page = false;
	// Anonymous binds fail (48) and unauthenticated requests are refused.
	bool refuse_anonymous = false;
	// slapd's monitor database: search_ldif("cn=Search,cn=Operations,
	// cn=Monitor", ...) as the admin shows the searches served.
	bool monitor = false;
	// A throwaway CA and server certificate: StartTLS and an ldaps listener.
	bool tls = false;
	// Also ldaps on port 636 of a loopback address of this server's own
	// (implies tls; needs the right to bind port 636).
	bool ldaps_636 = false;
	// A throwaway Kerberos realm and GSSAPI binds mapped to a writer DN.
	bool kerberos = false;
	// slapd's sasl-secprops: "maxssf=0" (no SASL security layer),
	// "noanonymous,forwardsec" (no SASL mechanism offered at all).
	std::string sasl_secprops;
	// Also ldap://[::1]:port() (the machine needs an IPv6 loopback).
	bool ipv6 = false;
	// A replicated pair: this server and a second one, replica_*(), each
	// replicating the other (multi-provider syncrepl, retried each second
	// while the other is down).  The second starts empty and has received
	// the first entries when start() returns.  Not with kerberos or
	// ldaps_636.
	bool replicated = false;
	// With replicated: a server of the pair whose provider went away tries
	// it again after this many seconds (0: every second), so that a long
	// one keeps it behind for a while after the other restarts.
	int replication_retry = 0;
	// LDAP content synchronization (RFC 4533, slapd's syncprov) offered;
	// off for an NSDB that does not offer it (a pair has it regardless).
	bool content_sync = true;
	// Also the local socket ldapi_socket(), where SASL EXTERNAL binds name
	// the caller's own uid and gid.
	bool ldapi = false;
};

// What a client needs to reach the server with Kerberos.
struct nsdb_kerberos {
	std::string realm;            // "NSDB.TEST"
	std::string krb5_config;      // the private profile for KRB5_CONFIG
	std::string kdc_profile;      // the KDC's own (KRB5_KDC_PROFILE)
	std::string host;             // "localhost": the name in ldap/HOST
	std::string uri;              // "ldap://localhost:PORT"
	std::string client_keytab;
	std::string client_principal; // "nsdb-client@NSDB.TEST"
	std::string writer_dn;        // what that principal is mapped to
	std::string service_keytab;   // slapd's: ldap/localhost, ldap/<machine>
	int kdc_port = 0;
	pid_t kdc_pid = 0;
};

// Thrown when a server with the options asked for cannot run on this
// machine (port 636 cannot be bound).
class nsdb_server_unavailable : public std::runtime_error {
	using std::runtime_error::runtime_error;
};

class nsdb_server {
public:
	explicit nsdb_server(nsdb_server_options options = {});
	~nsdb_server();
	nsdb_server(const nsdb_server &) = delete;
	nsdb_server &operator=(const nsdb_server &) = delete;

	static nsdb_server &shared();

	// "389ds" when the program runs against 389 Directory Server
	// (FEDFS_TEST_NSDB_SERVER=389ds), else "slapd".  With 389ds, shared()
	// is the run's one instance (in FEDFS_TEST_389DS_DIR, started by
	// CTest), reset on first use; it is neither stopped nor restarted by a
	// test.  Private servers are still slapd.
	static std::string kind();

	const std::string &uri() const { return uri_; }
	const std::string &host() const { return host_; }
	int port() const { return port_; }
	const std::string &admin_dn() const { return admin_dn_; }
	const std::string &admin_password() const { return admin_password_; }
	const std::string &suffix() const { return options_.suffix; }
	const std::string &nce_dn() const { return nce_dn_; }
	const std::string &second_suffix() const { return options_.second_suffix; }
	const std::string &second_nce_dn() const { return second_nce_dn_; }
	const std::string &ca_file() const { return ca_file_; }
	const std::string &ldaps_uri() const { return ldaps_uri_; }
	const std::string &ldapi_socket() const { return ldapi_socket_; }
	int ldaps_port() const { return ldaps_port_; }
	const std::string &ldaps636_host() const { return ldaps636_host_; }
	pid_t pid() const { return pid_; }
	const std::string &dir() const { return dir_; }
	const nsdb_server_options &options() const { return options_; }
	const nsdb_kerberos &kerberos() const { return kerberos_; }
	// With .replicated: the second server of the pair, on 127.0.0.1.
	const std::string &replica_uri() const { return replica_uri_; }
	int replica_port() const { return replica_port_; }
	pid_t replica_pid() const { return replica_pid_; }
	// Starts whichever server of the pair is not running (one a test
	// killed), leaving the other as it is; the one started catches up.
	void start_missing();
	std::string kadmin(const std::string &query) const;

	void load_ldif(const std::string &text);
	std::string search_ldif(const std::string &base,
				const std::string &filter = "(objectClass=*)",
				const std::string &scope = "sub",
				const std::vector<std::string> &attrs = {});
	void delete_subtree(const std::string &dn);
	void reset();

	void reconfigure(const nsdb_server_options &options);
	void stop();
	void start();
	void restart();
	bool running() const { return running_; }

private:
	struct attach_tag {};
	nsdb_server(attach_tag, const std::string &dir);
	void read_env();
	void run_start();
	void set_389_limits(const nsdb_server_options &options);
	std::vector<std::string> admin_tool(const char *tool) const;

	nsdb_server_options options_;
	pid_t creator_;
	std::string dir_;
	std::string uri_, host_, admin_dn_, admin_password_, nce_dn_, second_nce_dn_;
	std::string ca_file_, ldaps_uri_, ldaps636_host_, ldapi_socket_;
	std::string initial_ldif_, second_initial_ldif_, env_suffix_;
	int port_ = 0;
	int ldaps_port_ = 0;
	pid_t pid_ = 0;
	std::string replica_uri_;
	int replica_port_ = 0;
	pid_t replica_pid_ = 0;
	nsdb_kerberos kerberos_;
	bool running_ = false;
	bool attached_ = false; // a server this object did not start
	int loads_ = 0;
};

} // namespace fedfs::test
