// SPDX-License-Identifier: MIT
#include "bench/soak/soak_directory.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/soak/direct_ldap.h"
#include "bench/soak/workers.h"
#include "fedfs.h"

namespace fedfs::soak {
namespace {

using namespace std::chrono_literals;

// A loopback port where nothing listens (the kernel's choice, let go): a
// replica that refuses every connection.
int refusing_port()
{
	const int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		throw std::runtime_error("soak: no free loopback port");
	close(s);
	return ntohs(a.sin_port);
}

std::string new_uuid()
{
	char *made = nsdb_gen_uuid();
	if (made == nullptr)
		throw std::runtime_error("soak: nsdb_gen_uuid failed");
	std::string uuid = made;
	std::free(made);
	return uuid;
}

// Seeds count FSNs with one FSL each through nsdb_add, waits until every
// server holds them, and enters them in t's history.
void seed(nsdb_target &t, int count)
{
	std::vector<std::pair<std::string, std::string>> made;
	for (int i = 0; i < count; ++i) {
		const std::string fsn = new_uuid(), fsl = new_uuid();
		const std::string host = fsl_host(fsl), path = fsl_path(fsl);
		nsdb_entry record{const_cast<char *>(host.c_str()), const_cast<char *>(path.c_str()),
				  const_cast<char *>(fsl.c_str()), nullptr, nullptr};
		nsdb_entry *records[] = {&record};
		if (nsdb_add(t.host.c_str(), t.port, t.nce.c_str(), t.binddn.c_str(),
			     t.bindpw.c_str(), 1, fsn.c_str(), nullptr, 1, records) != 0) {
			const char *why = fedfs_last_error();
			throw std::runtime_error("soak: seeding " + t.host + ":" +
						 std::to_string(t.port) + " failed: " +
						 (why != nullptr ? why : "(no reason given)"));
		}
		t.history->add_fsn(fsn, {fsl});
		made.emplace_back(fsn, fsl);
	}
	const instant deadline = soak_clock::now() + 30s;
	for (const auto &[fsn, fsl] : made)
		while (!every_server_holds(t, fsn)) {
			if (soak_clock::now() > deadline)
				throw std::runtime_error("soak: FSN " + fsn +
							 " did not reach every server in 30 s");
			std::this_thread::sleep_for(50ms);
		}
}

void start_kerberos(soak_directory &d, const soak_plan &plan)
{
	if (!plan.kerberos) {
		d.kerberos_missing = "--no-kerberos";
		return;
	}
	try {
		d.kerberos = std::make_unique<test::nsdb_server>(
			test::nsdb_server_options{.kerberos = true});
		d.kerberos->kadmin("modprinc -maxlife " + std::to_string(ticket_life_seconds) +
				   "s nsdb-client");
	} catch (const std::exception &e) {
		d.kerberos.reset();
		d.kerberos_missing = std::string("the realm could not start: ") + e.what();
		return;
	}
	const test::nsdb_kerberos &krb = d.kerberos->kerberos();
	setenv("KRB5_CONFIG", krb.krb5_config.c_str(), 1);
	setenv("KRB5CCNAME", ("FILE:" + d.scratch.file("process.ccache")).c_str(), 1);
	unsetenv("KRB5_CLIENT_KTNAME");
	nsdb_target &t = d.kerberos_target;
	t.where = origin::kerberos;
	t.host = krb.host;
	t.port = d.kerberos->port();
	t.nce = d.kerberos->nce_dn();
	// A Kerberos bind uses neither; the calls want them all the same.
	t.binddn = krb.writer_dn;
	t.bindpw = "";
	t.server_uris = {d.kerberos->uri()};
	t.server_ports = {d.kerberos->port()};
	t.states = &d.kerberos_states;
	t.history = &d.kerberos_history;
	d.settings.push_back({t.host, t.port, t.nce, {}, krb.client_keytab, krb.client_principal});
}

} // namespace

std::unique_ptr<soak_directory> set_up_directory(const soak_plan &plan)
{
	auto d = std::make_unique<soak_directory>();
	d->pair = std::make_unique<test::nsdb_server>(test::nsdb_server_options{.replicated = true});
	const test::nsdb_server &pair = *d->pair;
	// libldap sets itself up on its first session; not from many threads.
	server_answers(pair.uri(), 5000);
	nsdb_target &t = d->pair_target;
	t.where = origin::pair;
	t.host = pair.host();
	t.port = pair.port();
	t.nce = pair.nce_dn();
	t.binddn = pair.admin_dn();
	t.bindpw = pair.admin_password();
	t.server_uris = {pair.uri(), pair.replica_uri()};
	t.server_ports = {pair.port(), pair.replica_port()};
	t.states = &d->pair_states;
	t.history = &d->pair_history;
	const std::string replica = "127.0.0.1:" + std::to_string(pair.replica_port());
	const std::string refusing = "127.0.0.1:" + std::to_string(refusing_port());
	d->settings.push_back(
		{t.host, t.port, t.nce, {{replica}, {replica, refusing}, {refusing, replica}}, "", ""});
	start_kerberos(*d, plan);

	if (fedfs_set_loopback(B_FALSE) != 0)
		throw std::runtime_error("soak: the loopback flag cannot be written");
	for (const stored_nsdb &s : d->settings)
		if (store_settings(s, 0) != 0)
			throw std::runtime_error("soak: the settings of " + s.host + " cannot be stored");
	seed(d->pair_target, plan.fsns);
	if (d->kerberos)
		seed(d->kerberos_target, plan.kerberos_fsns);
	return d;
}

} // namespace fedfs::soak
