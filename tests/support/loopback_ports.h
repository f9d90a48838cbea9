// Loopback addresses and ports for the tests of connections.
#pragma once

namespace fedfs::test {

// True when the machine can bind [::1].
bool ipv6_loopback();

// A port of 127.0.0.1 where nothing listens right now: connections to it
// are refused.
int refusing_port();

} // namespace fedfs::test
