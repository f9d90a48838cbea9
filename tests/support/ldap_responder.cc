// SPDX-License-Identifier: MIT
#include "tests/support/ldap_responder.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <lber.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_ports.h"

namespace fedfs::test {
namespace {

// Reads exactly n bytes, or fails (peer gone, the responder stopping).
bool read_exactly(int fd, int stop, unsigned char *out, std::size_t n)
{
	while (n > 0) {
		pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
			return false;
		ssize_t got = read(fd, out, n);
		if (got <= 0)
			return false;
		out += got;
		n -= static_cast<std::size_t>(got);
	}
	return true;
}

// One BER length: the short form, or the long form of up to four bytes.
bool read_length(int fd, int stop, std::size_t &length, std::vector<unsigned char> *raw)
{
	unsigned char first;
	if (!read_exactly(fd, stop, &first, 1))
		return false;
	if (raw)
		raw->push_back(first);
	if (first < 0x80) {
		length = first;
		return true;
	}
	const std::size_t bytes = first & 0x7f;
	if (bytes == 0 || bytes > 4)
		return false;
	unsigned char more[4];
	if (!read_exactly(fd, stop, more, bytes))
		return false;
	length = 0;
	for (std::size_t i = 0; i < bytes; ++i)
		length = (length << 8) | more[i];
	return true;
}

// The response of a request's protocol tag, 0 for none (abandon), -1 to
// close (unbind).
int response_tag(unsigned char request)
{
	switch (request) {
	case 0x60: return 0x61; // bind
	case 0x63: return 0x65; // search: its done
	case 0x66: return 0x67; // modify
	case 0x68: return 0x69; // add
	case 0x4a: return 0x6b; // delete
	case 0x6c: return 0x6d; // modify DN
	case 0x6e: return 0x6f; // compare
	case 0x77: return 0x78; // extended (StartTLS)
	case 0x42: return -1;   // unbind
	default: return 0;
	}
}

} // namespace

ldap_responder::ldap_responder(int result, std::string diagnostic)
	: result_(result), diagnostic_(std::move(diagnostic))
{
	listener_ = listening_socket(host_, 0, port_);
	if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0)
		throw std::runtime_error("ldap_responder: cannot listen on 127.0.0.1");
	thread_ = std::thread([this] { serve(); });
}

ldap_responder::~ldap_responder()
{
	(void)!write(stop_[1], "x", 1);
	thread_.join();
	close(listener_);
	close(stop_[0]);
	close(stop_[1]);
}

void ldap_responder::serve()
{
	for (;;) {
		pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
			return;
		int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		if (connection < 0)
			continue;
		answer(connection);
		close(connection);
	}
}

void ldap_responder::answer(int connection)
{
	for (;;) {
		// LDAPMessage: SEQUENCE { messageID INTEGER, protocolOp, ... }
		unsigned char tag;
		std::size_t length;
		if (!read_exactly(connection, stop_[0], &tag, 1) || tag != 0x30 ||
		    !read_length(connection, stop_[0], length, nullptr) || length > (1u << 20))
			return;
		std::vector<unsigned char> body(length);
		if (!read_exactly(connection, stop_[0], body.data(), length) || length < 3 ||
		    body[0] != 0x02 || body[1] == 0 || body[1] > 4 || 2u + body[1] >= length)
			return;
		ber_int_t id = 0;
		for (unsigned i = 0; i < body[1]; ++i)
			id = (id << 8) | body[2 + i];
		const int reply = response_tag(body[2 + body[1]]);
		if (reply < 0)
			return;
		if (reply == 0)
			continue;

		BerElement *ber = ber_alloc_t(LBER_USE_DER);
		if (ber == nullptr)
			return;
		ber_printf(ber, "{it{ess}}", id, static_cast<ber_tag_t>(reply),
			   static_cast<ber_int_t>(result_), "", diagnostic_.c_str());
		berval *flat = nullptr;
		bool sent = ber_flatten(ber, &flat) == 0;
		ber_free(ber, 1);
		if (sent) {
			const char *p = flat->bv_val;
			std::size_t left = flat->bv_len;
			while (left > 0) {
				ssize_t n = write(connection, p, left);
				if (n <= 0)
					break;
				p += n;
				left -= static_cast<std::size_t>(n);
			}
		}
		ber_bvfree(flat);
	}
}

} // namespace fedfs::test
