// SPDX-License-Identifier: MIT
#include "tests/support/cutting_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/loopback_ports.h"

namespace fedfs::test {

cutting_relay::cutting_relay(int server_port) : server_port_(server_port)
{
	listener_ = listening_socket("127.0.0.1", 0, port_);
	if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0)
		throw std::runtime_error("cutting_relay: cannot listen on 127.0.0.1");
	thread_ = std::thread([this] { run(); });
}

cutting_relay::~cutting_relay()
{
	(void)!write(wake_[1], "x", 1);
	thread_.join();
	for (pair &p : pairs_) {
		if (p.client >= 0)
			close(p.client);
		if (p.server >= 0)
			close(p.server);
	}
	close(listener_);
	close(wake_[0]);
	close(wake_[1]);
}

void cutting_relay::relay(pair &p, bool from_client)
{
	char buf[65536];
	const int from = from_client ? p.client : p.server;
	const ssize_t n = read(from, buf, sizeof buf);
	if (n <= 0) {
		for (int *fd : {&p.client, &p.server}) {
			if (*fd >= 0)
				close(*fd);
			*fd = -1;
		}
		return;
	}
	if (!from_client) {
		if (p.cut) { // the answer the client is not to get
			close(p.server);
			p.server = -1;
			return;
		}
		(void)!write(p.client, buf, static_cast<size_t>(n));
		return;
	}
	(void)!write(p.server, buf, static_cast<size_t>(n));
	int left = cut_in_.load();
	if (left > 0 && cut_in_.compare_exchange_strong(left, left - 1) && left == 1) {
		shutdown(p.client, SHUT_RDWR);
		close(p.client);
		p.client = -1;
		p.cut = true;
	}
}

void cutting_relay::run()
{
	for (;;) {
		std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
		for (const pair &p : pairs_) {
			fds.push_back({p.client, POLLIN, 0});
			fds.push_back({p.server, POLLIN, 0});
		}
		if (poll(fds.data(), fds.size(), -1) < 0)
			continue;
		if (fds[0].revents != 0)
			return;
		const std::size_t known = pairs_.size();
		for (std::size_t i = 0; i < known; ++i) {
			pair &p = pairs_[i];
			if (p.client >= 0 && fds[2 + 2 * i].revents != 0)
				relay(p, true);
			if (p.server >= 0 && fds[3 + 2 * i].revents != 0)
				relay(p, false);
		}
		if (fds[1].revents != 0) {
			int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
			if (client < 0)
				continue;
			int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			sockaddr_in a{};
			a.sin_family = AF_INET;
			a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			a.sin_port = htons(static_cast<uint16_t>(server_port_));
			if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
				close(client);
				if (server >= 0)
					close(server);
				continue;
			}
			++accepted_;
			pairs_.push_back({client, server});
		}
	}
}

} // namespace fedfs::test
