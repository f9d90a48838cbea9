#include "tests/support/loopback_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

} // namespace fedfs::test
