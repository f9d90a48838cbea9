// SPDX-License-Identifier: MIT
// A TCP relay on 127.0.0.1 in front of a server, which a test tells to cut
// a client's connection right after a request has gone through: the
// server gets the request and answers it, the client gets no answer and
// sees its connection end.  For the tests of what a client does with a
// session that dies between its request and the answer.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace fedfs::test {

class cutting_relay {
public:
	// Relays to 127.0.0.1:server_port from a free port of its own.
	explicit cutting_relay(int server_port);
	~cutting_relay();
	cutting_relay(const cutting_relay &) = delete;
	cutting_relay &operator=(const cutting_relay &) = delete;

	int port() const { return port_; }

	// After the next n writes of clients have been passed on (counted over
	// every connection; a libldap request is one write), the connection
	// of the n-th is cut on the client's side; the server's side is closed
	// once the server has answered.
	void cut_after(int n) { cut_in_ = n; }
	// Connections accepted so far.
	int connections() const { return accepted_; }

private:
	struct pair {
		int client;
		int server;
		bool cut = false; // the client's side is gone
	};
	void run();
	void relay(pair &p, bool from_client);

	int server_port_;
	int listener_ = -1;
	int port_ = 0;
	int wake_[2] = {-1, -1};
	std::atomic<int> cut_in_{0};
	std::atomic<int> accepted_{0};
	std::vector<pair> pairs_;
	std::thread thread_;
};

} // namespace fedfs::test
