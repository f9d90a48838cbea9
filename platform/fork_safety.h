// SPDX-License-Identifier: MIT
// The parts of the library that keep state between calls (the result
// caches, the flights of their misses, the kept Kerberos credentials, the
// kept repository connections, the kept sessions) take part in fork(): before the process is
// copied each part takes its locks, so that no other thread is inside it;
// after it the parent gives them back, and the child sets the part back
// to its starting state (empty caches, no flights) and gives them back.
// A child forked while other threads are busy in the library can then use
// all of it at once, and never waits on a lock of a thread that does not
// exist in it.
//
// A part joins on its first use, before it takes any of its locks; the one
// pthread_atfork() registration is made by the first part that joins.
// Nothing runs at load or unload.
#pragma once

#include <atomic>

namespace fedfs::platform {

// One part's handlers, each called with self.  Constant-initialised,
// a member or global of the part, never destroyed.
struct fork_participant {
	void (*before)(void *self);       // take every lock of the part
	void (*parent_after)(void *self); // give them back
	void (*child_after)(void *self);  // start afresh, give them back
	void *self;
	fork_participant *next = nullptr;
	std::atomic<bool> joined{false};
};

void join_forks_slowly(fork_participant &part) noexcept;

// Makes part take part in every later fork().  Cheap once joined: one
// load, for the paths that must stay fast (a cache hit).
inline void take_part_in_forks(fork_participant &part) noexcept
{
	if (!part.joined.load(std::memory_order_acquire))
		join_forks_slowly(part);
}

} // namespace fedfs::platform
