// SPDX-License-Identifier: MIT
// A hostile LDAP server in a few lines, for the tests of what a server
// can send: on 127.0.0.1 at a free port, it answers every request with the
// result code and diagnostic text the test chose (a bind with a bind
// response, StartTLS and any other extended request with an extended
// response, a search with its final result, an update with its response)
// and sends nothing else.  It serves one connection at a time, on a thread
// of its own, until it goes.
#pragma once

#include <string>
#include <thread>

#include "tests/support/ber_wire.h"

namespace fedfs::test {

class ldap_responder {
public:
	ldap_responder(int result, std::string diagnostic);
	~ldap_responder();
	ldap_responder(const ldap_responder &) = delete;
	ldap_responder &operator=(const ldap_responder &) = delete;

	const std::string &host() const { return host_; }
	int port() const { return port_; }
	std::string address() const { return host_ + ":" + std::to_string(port_); }

private:
	void serve();
	void answer(int connection);

	int result_;
	std::string diagnostic_;
	std::string host_ = "127.0.0.1";
	int port_ = 0;
	peer_listener listener_{"ldap_responder"};
	std::thread thread_;
};

} // namespace fedfs::test
