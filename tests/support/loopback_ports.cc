// SPDX-License-Identifier: MIT
#include "tests/support/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace fedfs::test {

bool ipv6_loopback()
{
	int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	close(fd);
	return ok;
}

int refusing_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
			getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
	if (fd >= 0)
		close(fd);
	if (!ok)
		throw std::runtime_error("refusing_port: cannot bind 127.0.0.1");
	return ntohs(a.sin_port);
}

int listening_socket(const std::string &address, int port, int &bound_port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	socklen_t len = sizeof a;
	if (fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
	    bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 128) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	bound_port = ntohs(a.sin_port);
	return fd;
}

silent_listener::silent_listener(int fd, std::string host, int port)
	: fd_(fd), host_(std::move(host)), port_(port)
{
}

silent_listener::silent_listener() : host_("127.0.0.1")
{
	fd_ = listening_socket(host_, 0, port_);
	if (fd_ < 0)
		throw std::runtime_error("silent_listener: cannot listen on 127.0.0.1");
}

silent_listener::~silent_listener()
{
	close(fd_);
}

std::string silent_listener::received()
{
	std::string all;
	for (;;) {
		pollfd waiting{fd_, POLLIN, 0};
		if (poll(&waiting, 1, 0) != 1)
			return all;
		const int connection = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (connection < 0)
			return all;
		char buffer[4096];
		for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;)
			all.append(buffer, static_cast<size_t>(n));
		close(connection);
	}
}

std::unique_ptr<silent_listener> silent_listener::on_port_636()
{
	std::random_device seed;
	std::mt19937 random(seed());
	std::uniform_int_distribution<int> byte(1, 254), last(2, 254);
	for (int tries = 0; tries < 16; ++tries) {
		const std::string address = "127." + std::to_string(byte(random)) + "." +
					    std::to_string(byte(random)) + "." +
					    std::to_string(last(random));
		int port = 0;
		if (int fd = listening_socket(address, 636, port); fd >= 0)
			return std::unique_ptr<silent_listener>(new silent_listener(fd, address, port));
	}
	return nullptr;
}

} // namespace fedfs::test
