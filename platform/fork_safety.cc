// SPDX-License-Identifier: MIT
#include "platform/fork_safety.h"

#include <pthread.h>

namespace fedfs::platform {
namespace {

// The parts, newest first.  The lock is held from before a fork until
// after it, so that no part joins halfway through one.
constinit pthread_mutex_t parts_lock = PTHREAD_MUTEX_INITIALIZER;
constinit fork_participant *parts = nullptr;
constinit pthread_once_t handlers_registered = PTHREAD_ONCE_INIT;

// The parts take their locks newest first and give them back oldest
// first.  No part holds its own lock while it takes another part's, so the
// order cannot deadlock with a thread at work.
void before_fork()
{
	pthread_mutex_lock(&parts_lock);
	for (fork_participant *p = parts; p != nullptr; p = p->next)
		p->before(p->self);
}

template <void (*fork_participant::*Handler)(void *)>
void after_fork_in_reverse(fork_participant *p)
{
	if (p == nullptr)
		return;
	after_fork_in_reverse<Handler>(p->next);
	(p->*Handler)(p->self);
}

void after_fork_in_parent()
{
	after_fork_in_reverse<&fork_participant::parent_after>(parts);
	pthread_mutex_unlock(&parts_lock);
}

// The forking thread, the only one of the child, holds the lock.
void after_fork_in_child()
{
	after_fork_in_reverse<&fork_participant::child_after>(parts);
	pthread_mutex_unlock(&parts_lock);
}

void register_handlers()
{
	// Fails only for want of memory, and then no part may count on it: the
	// parts join anyway, as they did before there were handlers.
	(void)pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

} // namespace

void join_forks_slowly(fork_participant &part) noexcept
{
	pthread_once(&handlers_registered, register_handlers);
	pthread_mutex_lock(&parts_lock);
	if (!part.joined.load(std::memory_order_relaxed)) {
		part.next = parts;
		parts = &part;
		part.joined.store(true, std::memory_order_release);
	}
	pthread_mutex_unlock(&parts_lock);
}

} // namespace fedfs::platform
