// SPDX-License-Identifier: MIT
#include "tests/support/nsdb_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "tests/support/run_command.h"

namespace fedfs::test {
namespace {

const std::string script = FEDFS_SOURCE_DIR "/scripts/nsdb-server";

// ldapmodify and friends exit with the LDAP result code.
constexpr int no_such_object = 32;
// nsdb-server's exit status when the options cannot be met on this machine.
constexpr int script_unavailable = 3;

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("nsdb_server: cannot read " + path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// server.env holds KEY='value' lines, with ' written as '\''.
std::map<std::string, std::string> parse_env(const std::string &text)
{
	std::map<std::string, std::string> env;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		auto eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string value;
		bool quoted = false;
		for (size_t i = eq + 1; i < line.size(); ++i) {
			char c = line[i];
			if (c == '\'')
				quoted = !quoted;
			else if (c == '\\' && !quoted && i + 1 < line.size())
				value += line[++i];
			else
				value += c;
		}
		env[line.substr(0, eq)] = value;
	}
	return env;
}

std::string make_dir()
{
	std::string tmpl = std::filesystem::temp_directory_path() / "fedfs-nsdb-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("nsdb_server: mkdtemp failed");
	return tmpl;
}

command_result run_checked(const std::vector<std::string> &argv, const char *what,
			   int also_fine = 0)
{
	command_result r = run_command(argv);
	if (r.status != 0 && r.status != also_fine)
		throw std::runtime_error(std::string("nsdb_server: ") + what + " failed (" +
					 std::to_string(r.status) + "): " + r.output);
	return r;
}

} // namespace

nsdb_server::nsdb_server(nsdb_server_options options)
	: options_(std::move(options)), creator_(getpid()), dir_(make_dir())
{
	try {
		start();
	} catch (...) {
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
		throw;
	}
}

nsdb_server::nsdb_server(attach_tag, const std::string &dir)
	: creator_(getpid()), dir_(dir), attached_(true)
{
	read_env();
	options_.suffix = env_suffix_;
	running_ = true;
	// An earlier program may have left other limits and entries behind.
	set_389_limits(options_);
	reset();
}

nsdb_server::~nsdb_server()
{
	// A forked child leaving through exit() must not take the server along.
	if (getpid() != creator_ || attached_)
		return;
	try {
		stop();
	} catch (...) {
	}
	std::error_code ec;
	std::filesystem::remove_all(dir_, ec);
}

std::string nsdb_server::kind()
{
	const char *kind = std::getenv("FEDFS_TEST_NSDB_SERVER");
	return kind != nullptr && std::string(kind) == "389ds" ? "389ds" : "slapd";
}

nsdb_server &nsdb_server::shared()
{
	static const std::unique_ptr<nsdb_server> instance = [] {
		if (kind() == "slapd")
			return std::make_unique<nsdb_server>();
		const char *dir = std::getenv("FEDFS_TEST_389DS_DIR");
		if (dir == nullptr)
			throw std::runtime_error("nsdb_server: FEDFS_TEST_389DS_DIR is not set");
		return std::unique_ptr<nsdb_server>(new nsdb_server(attach_tag{}, dir));
	}();
	return *instance;
}

void nsdb_server::start()
{
	if (running_)
		return;
	run_start();
}

void nsdb_server::start_missing()
{
	if (!options_.replicated || !running_)
		throw std::runtime_error("nsdb_server: start_missing() is for a running pair");
	run_start();
}

void nsdb_server::run_start()
{
	if (attached_)
		throw std::runtime_error("nsdb_server: the run's 389 Directory Server is not restarted by a test");
	if (options_.lookthrough_limit != 0)
		throw std::runtime_error("nsdb_server: a look-through limit is 389's only");
	std::vector<std::string> argv{script, "start", dir_, "--quiet", "--owner",
				      std::to_string(creator_), "--test-schema", "--suffix",
				      options_.suffix};
	if (port_ != 0)
		argv.insert(argv.end(), {"--port", std::to_string(port_)});
	if (!options_.second_suffix.empty())
		argv.insert(argv.end(), {"--second-suffix", options_.second_suffix});
	if (options_.size_limit != 0)
		argv.insert(argv.end(), {"--size-limit", std::to_string(options_.size_limit)});
	if (options_.limit_each_page)
		argv.push_back("--limit-each-page");
	if (options_.refuse_anonymous)
		argv.push_back("--refuse-anonymous");
	if (options_.ipv6)
		argv.push_back("--ipv6");
	if (options_.ldapi)
		argv.push_back("--ldapi");
	if (!options_.content_sync)
		argv.push_back("--no-content-sync");
	if (options_.tls)
		argv.push_back("--tls");
	if (options_.ldaps_636)
		argv.push_back("--ldaps-636");
	if (options_.kerberos)
		argv.push_back("--kerberos");
	if (!options_.sasl_secprops.empty()) {
		argv.push_back("--sasl-secprops");
		argv.push_back(options_.sasl_secprops);
	}
	if (options_.monitor)
		argv.push_back("--monitor");
	if (options_.replicated)
		argv.push_back("--replicated");
	if (options_.replication_retry != 0)
		argv.insert(argv.end(),
			    {"--replication-retry", std::to_string(options_.replication_retry)});

	command_result r = run_command(argv);
	if (r.status == script_unavailable)
		throw nsdb_server_unavailable(r.output);
	if (r.status != 0)
		throw std::runtime_error("nsdb_server: start failed: " + r.output);
	running_ = true;
	read_env();
}

void nsdb_server::read_env()
{
	auto env = parse_env(read_file(dir_ + "/server.env"));
	uri_ = env["NSDB_URI"];
	host_ = env["NSDB_HOST"];
	port_ = std::atoi(env["NSDB_PORT"].c_str());
	admin_dn_ = env["NSDB_ADMIN_DN"];
	admin_password_ = read_file(env["NSDB_ADMIN_PW_FILE"]);
	nce_dn_ = env["NSDB_NCE_DN"];
	second_nce_dn_ = env["NSDB_SECOND_NCE_DN"];
	ca_file_ = env["NSDB_CA_FILE"];
	ldaps_uri_ = env["NSDB_LDAPS_URI"];
	ldaps_port_ = std::atoi(env["NSDB_LDAPS_PORT"].c_str());
	ldaps636_host_ = env["NSDB_LDAPS636_HOST"];
	ldapi_socket_ = env["NSDB_LDAPI_SOCKET"];
	pid_ = static_cast<pid_t>(std::atol(env["NSDB_PID"].c_str()));
	replica_uri_ = env["NSDB_REPLICA_URI"];
	replica_port_ = std::atoi(env["NSDB_REPLICA_PORT"].c_str());
	replica_pid_ = static_cast<pid_t>(std::atol(env["NSDB_REPLICA_PID"].c_str()));
	initial_ldif_ = env["NSDB_INITIAL_LDIF"];
	env_suffix_ = env["NSDB_SUFFIX"];
	second_initial_ldif_ = env["NSDB_SECOND_INITIAL_LDIF"];
	kerberos_ = {};
	if (options_.kerberos) {
		kerberos_.realm = env["NSDB_KRB5_REALM"];
		kerberos_.krb5_config = env["NSDB_KRB5_CONFIG"];
		kerberos_.kdc_profile = dir_ + "/krb5/kdc.conf";
		kerberos_.host = env["NSDB_KRB5_HOST"];
		kerberos_.uri = env["NSDB_KRB5_URI"];
		kerberos_.client_keytab = env["NSDB_KRB5_CLIENT_KEYTAB"];
		kerberos_.client_principal = env["NSDB_KRB5_CLIENT_PRINCIPAL"];
		kerberos_.writer_dn = env["NSDB_KRB5_WRITER_DN"];
		kerberos_.service_keytab = env["NSDB_KRB5_SERVICE_KEYTAB"];
		kerberos_.kdc_port = std::atoi(env["NSDB_KDC_PORT"].c_str());
		kerberos_.kdc_pid = static_cast<pid_t>(std::atol(env["NSDB_KDC_PID"].c_str()));
	}
}

void nsdb_server::stop()
{
	if (!running_)
		return;
	if (attached_)
		throw std::runtime_error("nsdb_server: the run's 389 Directory Server is not stopped by a test");
	run_checked({script, "stop", dir_}, "stop");
	running_ = false;
	pid_ = 0;
}

void nsdb_server::restart()
{
	stop();
	start();
}

void nsdb_server::reconfigure(const nsdb_server_options &options)
{
	if (options.suffix != options_.suffix)
		throw std::runtime_error("nsdb_server: the suffix of a server cannot change");
	if (attached_) {
		set_389_limits(options);
		return;
	}
	stop();
	options_ = options;
	start();
}

void nsdb_server::set_389_limits(const nsdb_server_options &options)
{
	// .limit_each_page is how 389 limits anyway.
	if (!options.second_suffix.empty() || options.refuse_anonymous || options.monitor ||
	    options.tls || options.ldaps_636 || options.kerberos || options.ipv6 || options.ldapi)
		throw std::runtime_error("nsdb_server: only the limits of the run's 389 instance change");
	constexpr int own_size_limit = 2000, own_lookthrough_limit = 5000;
	int size = options.size_limit != 0 ? options.size_limit : own_size_limit;
	int lookthrough =
		options.lookthrough_limit != 0 ? options.lookthrough_limit : own_lookthrough_limit;
	load_ldif("dn: cn=config\nchangetype: modify\nreplace: nsslapd-sizelimit\n"
		  "nsslapd-sizelimit: " + std::to_string(size) + "\n\n"
		  "dn: cn=config,cn=ldbm database,cn=plugins,cn=config\nchangetype: modify\n"
		  "replace: nsslapd-lookthroughlimit\nnsslapd-lookthroughlimit: " +
		  std::to_string(lookthrough) + "\n");
	options_ = options;
}

std::vector<std::string> nsdb_server::admin_tool(const char *tool) const
{
	return {tool, "-x", "-H", uri_, "-D", admin_dn_, "-y", dir_ + "/admin.pw"};
}

std::string nsdb_server::kadmin(const std::string &query) const
{
	if (!options_.kerberos)
		throw std::runtime_error("nsdb_server: kadmin needs a server started with .kerberos");
	command_result r = run_checked(
		{"env", "KRB5_CONFIG=" + kerberos_.krb5_config,
		 "KRB5_KDC_PROFILE=" + kerberos_.kdc_profile, "kadmin.local", "-r", kerberos_.realm,
		 "-q", query},
		"kadmin.local");
	// kadmin.local exits 0 even when the query fails; its errors name the
	// command that failed: "delete_principal: Principal does not exist while
	// deleting principal ...".
	std::istringstream lines(r.output);
	for (std::string line; std::getline(lines, line);) {
		auto colon = line.find(": ");
		bool named = colon != std::string::npos && colon > 0 &&
			     line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_.") == colon;
		if (named && line.find(" while ") != std::string::npos)
			throw std::runtime_error("nsdb_server: kadmin.local '" + query + "': " + line);
	}
	return r.output;
}

void nsdb_server::load_ldif(const std::string &text)
{
	std::string file = dir_ + "/load-" + std::to_string(++loads_) + ".ldif";
	{
		std::ofstream out(file, std::ios::binary);
		out << text;
		if (!out)
			throw std::runtime_error("nsdb_server: cannot write " + file);
	}
	auto argv = admin_tool("ldapmodify");
	argv.insert(argv.end(), {"-a", "-f", file});
	command_result r = run_command(argv);
	std::filesystem::remove(file);
	if (r.status != 0)
		throw std::runtime_error("nsdb_server: ldapmodify failed (" +
					 std::to_string(r.status) + "): " + r.output +
					 "\nLDIF was:\n" + text);
}

std::string nsdb_server::search_ldif(const std::string &base, const std::string &filter,
				     const std::string &scope,
				     const std::vector<std::string> &attrs)
{
	auto argv = admin_tool("ldapsearch");
	argv.insert(argv.end(), {"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter});
	argv.insert(argv.end(), attrs.begin(), attrs.end());
	command_result r = run_checked(argv, "ldapsearch", no_such_object);
	return r.status == 0 ? r.output : std::string();
}

void nsdb_server::delete_subtree(const std::string &dn)
{
	// slapd 2.5 (back-mdb) crashes when its root DN deletes a naming
	// context's root entry that is already gone, so look first.
	if (search_ldif(dn, "(objectClass=*)", "base", {"1.1"}).empty())
		return;
	auto argv = admin_tool("ldapdelete");
	argv.insert(argv.end(), {"-r", dn});
	run_checked(argv, "ldapdelete", no_such_object);
}

void nsdb_server::reset()
{
	delete_subtree(options_.suffix);
	load_ldif(read_file(initial_ldif_));
	if (!options_.second_suffix.empty()) {
		delete_subtree(options_.second_suffix);
		load_ldif(read_file(second_initial_ldif_));
	}
}

} // namespace fedfs::test

// Leaks outside this project that the NSDB tests reach, for LeakSanitizer:
// Cyrus SASL's DIGEST-MD5 plugin (2.1.28 on OpenSSL 3) fetches its ciphers
// from libcrypto on every bind and never releases them.  The stacks end in
// libcrypto (built without frame pointers), so that is what is named;
// nothing else here uses OpenSSL (libldap's TLS is GnuTLS).  And the
// dynamic loader's own blocks, which LeakSanitizer knows by their caller
// unless the fault tests' allocator (tests/faults) stands in between.
// And Cyrus SASL's GSSAPI client (2.1.28), which keeps the server's
// unwrapped security-layer offer when it accepts none of the layers offered
// (the stack ends in libgssapi_krb5, built without frame pointers).
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
	return "leak:libdigestmd5.so\nleak:libcrypto.so\nleak:ld-linux-x86-64.so.2\n"
	       "leak:gss_krb5int_unseal_token_v3\n";
}
