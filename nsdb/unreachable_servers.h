// SPDX-License-Identifier: MIT
// Servers of replicated NSDBs that could not be reached lately.  A new
// connection to such an NSDB tries them after its other servers for a
// while, so that it does not wait for the connect limit of a stopped or
// black-holed server each time; they are still tried, last.  The memory
// takes part in fork() (platform/fork_safety.h): a child keeps what its
// parent knew and never waits for the memory's lock.
#pragma once

#include <string>

namespace fedfs::nsdb {

inline constexpr long default_unreachable_memory_ms = 30000;

// host:port did not answer a connection (the connection was refused, or
// the connect limit passed); kept for the memory's length (the oldest of
// many such servers is dropped first).
void remember_unreachable(const std::string &host, int port) noexcept;

// host:port answered: tried in its own place again.
void forget_unreachable(const std::string &host, int port) noexcept;

// host:port was remembered less than the memory's length ago.
bool unreachable_lately(const std::string &host, int port) noexcept;

// Forgets every server remembered.
void forget_all_unreachable() noexcept;

// Another length of the memory, in milliseconds (tests shorten it); 0
// restores the built-in one.
void set_unreachable_memory(long ms) noexcept;

} // namespace fedfs::nsdb
