// SPDX-License-Identifier: MIT
// The wire of the tests' own LDAP peers (ldap_responder.h, hostile_nsdb.h):
// their listening socket, reading one whole LDAPMessage from a connection
// and writing bytes out, each giving up when the peer goes or the server
// is told to stop.
#pragma once

#include <cstddef>
#include <vector>

namespace fedfs::test {

// A listening socket on 127.0.0.1 at a free port, and the pipe that tells
// the threads serving it to stop.
class peer_listener {
public:
	// Throws std::runtime_error, naming who, when it cannot listen.
	explicit peer_listener(const char *who);
	~peer_listener();
	peer_listener(const peer_listener &) = delete;
	peer_listener &operator=(const peer_listener &) = delete;

	int port() const { return port_; }
	// Readable once stop() was called.
	int stop_fd() const { return stop_[0]; }
	void stop();
	// The next connection (SOCK_CLOEXEC), or -1 once stopped.
	int next_connection();

private:
	int listener_ = -1;
	int port_ = 0;
	int stop_[2] = {-1, -1};
};

// One LDAPMessage (SEQUENCE, its length in the short form or the long form
// of up to four bytes, at most max_length bytes of contents) into message,
// its tag and length included; false when the peer went, the bytes are no
// LDAPMessage, or stop became readable.
bool read_ldap_message(int fd, int stop, std::vector<unsigned char> &message,
		       std::size_t max_length = 1u << 20);

// The offset of the contents in message (after its tag and length).
std::size_t ldap_message_contents(const std::vector<unsigned char> &message);

// Writes all of data, waiting while the peer reads nothing; false when the
// peer is gone (no SIGPIPE) or stop became readable.
bool send_all(int fd, int stop, const void *data, std::size_t size);

} // namespace fedfs::test
