// SPDX-License-Identifier: MIT
// What the query tests share: LDIF for the FSN and FSL entries they seed
// into the test NSDB, sessions, a server with two naming contexts, and
// emptying the result caches.
#pragma once

#include <string>
#include <string_view>

#include "nsdb/ldap_handles.h"
#include "tests/support/nsdb_server.h"

namespace fedfs::test {

// An anonymous session to the server, opened by nsdb_connect().
nsdb::unique_ldap open_session(const nsdb_server &srv);

// A server of the test program with the naming contexts o=fedfs and
// o=second, each with its NCE ou=fedfs below it; started on first use.
nsdb_server &two_context_server();

// DN of the FSN entry fsn below nce, and of its FSL fsl.
std::string fsn_dn(const std::string &nce, const std::string &fsn);
std::string fsl_dn(const std::string &nce, const std::string &fsn, const std::string &fsl);

// An FSN entry (objectClass fedfsFsn, TTL 300).
std::string fsn_ldif(const std::string &nce, const std::string &fsn);

// An FSL entry below the FSN, carrying fedfsFslUuid and fedfsFsnUuid and the
// attribute lines given ("fedfsFslHost: a\n..."): objectClass nsdbTestFsl
// with extensibleObject, so any FedFS attribute may be added.
std::string fsl_ldif(const std::string &nce, const std::string &fsn,
		     const std::string &fsl, const std::string &lines);

// "fedfsNfsPath:: <base64 of the XDR pathname4 of path>\n".
std::string nfs_path_line(const std::string &path);

std::string base64(std::string_view bytes);

// Makes the root entry of a naming context no NCE holder (LDIF change).
std::string drop_nce_ldif(const std::string &suffix);

// Flushes every node of both result caches, so that one test's results do
// not answer the next.
void empty_result_caches();

} // namespace fedfs::test
