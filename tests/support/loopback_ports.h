// SPDX-License-Identifier: MIT
// Loopback addresses and ports for the tests of connections.
#pragma once

#include <memory>
#include <string>

namespace fedfs::test {

// True when the machine can bind [::1].
bool ipv6_loopback();

// A port of 127.0.0.1 where nothing listens right now: connections to it
// are refused.
int refusing_port();

// A listening TCP socket (SOCK_CLOEXEC) on the IPv4 address at port, or
// at a free port when port is 0, which bound_port then names; -1 when it
// cannot be bound.
int listening_socket(const std::string &address, int port, int &bound_port);

// A TCP listener on loopback that never accepts: connections complete in
// the kernel's backlog, and nothing sent is ever read or answered.
class silent_listener {
public:
	// On 127.0.0.1, at a free port.
	silent_listener();
	~silent_listener();
	silent_listener(const silent_listener &) = delete;
	silent_listener &operator=(const silent_listener &) = delete;

	// On port 636 of a loopback address 127.x.y.z where that port is free
	// (parallel tests and servers take their own); nullptr where port 636
	// cannot be bound (it needs root or CAP_NET_BIND_SERVICE).
	static std::unique_ptr<silent_listener> on_port_636();

	const std::string &host() const { return host_; }
	int port() const { return port_; }

	// Everything the clients sent so far on the connections waiting in the
	// backlog, which it takes in and closes.
	std::string received();

private:
	silent_listener(int fd, std::string host, int port);

	int fd_ = -1;
	std::string host_;
	int port_ = 0;
};

} // namespace fedfs::test
