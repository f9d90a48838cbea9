// SPDX-License-Identifier: MIT
// Kerberos credentials from a keytab renewed before their tickets end: a
// process that connects every few seconds through the public calls, for
// three lives of a 20-second ticket, from one thread and from eight at the
// same time, never fails; against the throwaway realm's real KDC and slapd.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "fedfs.h"
#include "nsdb/ldap_handles.h"
#include "tests/support/kerberos_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_pool.h"

namespace fedfs::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using nsdb::unique_ldap;

class GssapiRenewal : public kerberos_test {
protected:
	// Stores the NSDB host:PORT as bound with GSSAPI from keytab.
	static void store(const char *host, const std::string &keytab)
	{
		nsdb_info_t info{};
		info.binddn = const_cast<char *>("");
		info.nce = const_cast<char *>(server().nce_dn().c_str());
		info.sectype = const_cast<char *>("FEDFS_SEC_NONE");
		info.certpath = const_cast<char *>("");
		ASSERT_EQ(fedfs_zorb_update(host, server().port(), &info), 0);
		nsdb_ext_info_t ext{nullptr, const_cast<char *>("GSSAPI"),
				    const_cast<char *>(keytab.c_str()), nullptr};
		ASSERT_EQ(fedfs_zorb_ext_update(host, server().port(), &ext), 0);
	}

	static int count_lines(const log_capture &log, const std::string &part)
	{
		int n = 0;
		for (const log_line &line : log.lines())
			n += line.text.find(part) != std::string::npos;
		return n;
	}

	scoped_repository repository_;
};

TEST_F(GssapiRenewal, ConnectionsEveryFewSecondsNeverFailForThreeTicketLives)
{
	constexpr auto life = 20s;
	// Eight threads share the credentials of the client principal (the
	// NSDB named "localhost"); one has a principal of its own (the same
	// server named "127.0.0.1").
	server().kadmin("modprinc -maxlife 20s nsdb-client");
	const std::string solo_keytab = make_principal("solo");
	server().kadmin("modprinc -maxlife 20s solo");
	ASSERT_NO_FATAL_FAILURE(store("localhost", krb().client_keytab));
	ASSERT_NO_FATAL_FAILURE(store("127.0.0.1", solo_keytab));
	const std::string nce = server().nce_dn();

	log_capture log;
	const clock_type::time_point start = clock_type::now();
	const clock_type::time_point end = start + 3 * life + 1s;
	std::vector<std::string> failures(9);
	on_threads(9, [&](int i) {
		const char *host = i < 8 ? "localhost" : "127.0.0.1";
		// Every 2 s, the eight spread over that time.
		clock_type::time_point next = start + 250ms * (i % 8);
		while (next < end) {
			std::this_thread::sleep_until(next);
			next += 2s;
			LDAP *raw = nullptr;
			int rc = nsdb_connect_ext(host, server().port(), nullptr, nullptr, &raw);
			unique_ldap ld(raw);
			if (rc == LDAP_SUCCESS) {
				int count = 0;
				char **fsns = nullptr;
				rc = list_fsns_ext(ld.get(), nce.c_str(), &count, &fsns);
				free_fsns(count, fsns);
			}
			if (rc != LDAP_SUCCESS)
				failures[i] += "at " +
					       std::to_string(std::chrono::duration_cast<
								      std::chrono::milliseconds>(
								      clock_type::now() - start)
								      .count()) +
					       " ms: " + ldap_err2string(rc) + "; ";
		}
	});

	std::string logged;
	for (const log_line &line : log.lines())
		logged += line.text;
	for (int i = 0; i < 9; ++i)
		EXPECT_EQ(failures[i], "") << "thread " << i << "\n" << logged;
	// Each set was renewed ahead of its end (at least once per life after
	// the first), never only once refused.
	const std::pair<std::string, std::string> sets[] = {
		{krb().client_principal, krb().client_keytab},
		{"solo@" + krb().realm, solo_keytab},
	};
	for (const auto &[principal, keytab] : sets)
		EXPECT_GE(count_lines(log, "the Kerberos credentials of " + principal +
						   " from keytab " + keytab + " were renewed"),
			  2)
			<< principal << "\n"
			<< logged;
	EXPECT_EQ(count_lines(log, "refused as expired"), 0) << logged;
}

} // namespace
} // namespace fedfs::test
