// SPDX-License-Identifier: MIT
// A hostile NSDB for the tests of the answer limits: a small LDAP server on
// 127.0.0.1 at a free port, speaking BER over a real socket (through
// liblber), whose answers are what the test chose, however large or
// endless.  It is a peer of the library, not a stand-in for it.
//
// It binds anyone, answers Who am I? and any other extended request with
// success, and answers searches by their shape:
//   the root entry       namingContexts (naming_contexts) and, with paged,
//                        the paged results control in supportedControl
//   a naming context     its entry, with nce_values fedfsNceDN values
//                        (ou=fedfs,CONTEXT, then ou=fedfs-N,CONTEXT)
//   a subtree search     asking for fedfsFsnUuid alone: a listing, page by
//                        page (listing below); any other: a resolution, fsls
//                        FSL entries of the FSN the filter names
// Each FSL entry has fedfsFslUuid, fedfsFslHost and fedfsNfsURI
// (nfs://fsN.example.net/export/N), then annotation_attributes
// fedfsAnnotation attributes of annotation_values values each ("note-I"),
// and, when big_value is not 0, one more annotation of that many bytes.
// Each search is answered after search_delay_ms.  It serves every
// connection on a thread of its own until it goes; a client that stops
// reading (after abandoning a search) ends that connection when it closes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ber_wire.h"

namespace fedfs::test {

struct hostile_answers {
	std::vector<std::string> naming_contexts{"o=hostile"};
	int nce_values = 1;
	bool paged = true;
	// A resolution.
	int fsls = 1;
	int annotation_attributes = 0;
	int annotation_values = 1;
	std::size_t big_value = 0;
	// A listing: every page brings fsns_per_page FSNs and asks for a next
	// page, the last after pages of them (0: never).  same_page sends the
	// first page again and again, with the same cookie.
	int fsns_per_page = 1;
	long pages = 0;
	bool same_page = false;
	int search_delay_ms = 0;
};

class hostile_nsdb {
public:
	explicit hostile_nsdb(hostile_answers answers);
	~hostile_nsdb();
	hostile_nsdb(const hostile_nsdb &) = delete;
	hostile_nsdb &operator=(const hostile_nsdb &) = delete;

	const std::string &host() const { return host_; }
	int port() const { return port_; }
	// The searches answered so far, of every connection.
	long searches() const { return searches_.load(); }

private:
	void serve();
	void answer(int connection);

	hostile_answers answers_;
	std::string host_ = "127.0.0.1";
	int port_ = 0;
	peer_listener listener_{"hostile_nsdb"};
	std::atomic<long> searches_{0};
	std::thread thread_;
	std::mutex lock_;
	std::vector<std::thread> connections_;
};

} // namespace fedfs::test
