// SPDX-License-Identifier: MIT
#include "tests/support/ber_wire.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/loopback_ports.h"

namespace fedfs::test {
namespace {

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

} // namespace

peer_listener::peer_listener(const char *who)
{
	listener_ = listening_socket("127.0.0.1", 0, port_);
	if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0)
		throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
}

peer_listener::~peer_listener()
{
	close(listener_);
	close(stop_[0]);
	close(stop_[1]);
}

void peer_listener::stop() { (void)!write(stop_[1], "x", 1); }

int peer_listener::next_connection()
{
	for (;;) {
		pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
			return -1;
		int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		if (connection >= 0)
			return connection;
	}
}

bool read_ldap_message(int fd, int stop, std::vector<unsigned char> &message,
		       std::size_t max_length)
{
	message.assign(2, 0);
	if (!read_exactly(fd, stop, message.data(), 2) || message[0] != 0x30)
		return false;
	std::size_t length = message[1];
	if (length >= 0x80) {
		const std::size_t bytes = length & 0x7f;
		if (bytes == 0 || bytes > 4)
			return false;
		message.resize(2 + bytes);
		if (!read_exactly(fd, stop, message.data() + 2, bytes))
			return false;
		length = 0;
		for (std::size_t i = 0; i < bytes; ++i)
			length = (length << 8) | message[2 + i];
	}
	if (length > max_length)
		return false;
	const std::size_t header = message.size();
	message.resize(header + length);
	return read_exactly(fd, stop, message.data() + header, length);
}

std::size_t ldap_message_contents(const std::vector<unsigned char> &message)
{
	return message.size() > 1 && message[1] >= 0x80 ? 2u + (message[1] & 0x7f) : 2u;
}

bool send_all(int fd, int stop, const void *data, std::size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
			return false;
		ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<std::size_t>(n);
	}
	return true;
}

} // namespace fedfs::test
