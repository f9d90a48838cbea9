// SPDX-License-Identifier: MIT
#include "nsdb/unreachable_servers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/fork_safety.h"

namespace fedfs::nsdb {
namespace {

using clock_type = std::chrono::steady_clock;

// Room for a host of 256 characters, as the session names one.
constexpr std::size_t host_room = 257;

struct remembered {
	char host[host_room];
	int port;
	clock_type::time_point when;
	bool used;
};

// Before a fork the lock is taken, so that no thread is inside the
// memory; parent and child give it back (the child keeps what the parent
// knew of its servers).
void lock_for_fork(void *);
void unlock_after_fork(void *);

// A few servers are enough: only the servers of replicated NSDBs that are
// down right now are kept, and they are kept as the process (nothing to
// construct or destroy at load or unload).
struct memory {
	std::mutex lock;
	std::array<remembered, 32> servers{};
	platform::fork_participant forks{lock_for_fork, unlock_after_fork, unlock_after_fork,
					 nullptr};
};
constinit memory servers_down;

void lock_for_fork(void *) { servers_down.lock.lock(); }
void unlock_after_fork(void *) { servers_down.lock.unlock(); }

// The memory's lock, taken once the memory takes part in forks.
std::unique_lock<std::mutex> hold_memory() noexcept
{
	platform::take_part_in_forks(servers_down.forks);
	return std::unique_lock(servers_down.lock);
}
constinit std::atomic<long> memory_ms{default_unreachable_memory_ms};

bool is(const remembered &r, const std::string &host, int port) noexcept
{
	return r.used && r.port == port && host == r.host;
}

remembered *find(const std::string &host, int port) noexcept
{
	for (remembered &r : servers_down.servers)
		if (is(r, host, port))
			return &r;
	return nullptr;
}

} // namespace

void remember_unreachable(const std::string &host, int port) noexcept
{
	if (host.size() >= host_room)
		return;
	const auto guard = hold_memory();
	remembered *slot = find(host, port);
	for (remembered &r : servers_down.servers) {
		if (slot != nullptr)
			break;
		if (!r.used)
			slot = &r;
	}
	if (slot == nullptr) {
		slot = &servers_down.servers[0];
		for (remembered &r : servers_down.servers)
			if (r.when < slot->when)
				slot = &r;
	}
	std::memcpy(slot->host, host.c_str(), host.size() + 1);
	slot->port = port;
	slot->when = clock_type::now();
	slot->used = true;
}

void forget_unreachable(const std::string &host, int port) noexcept
{
	const auto guard = hold_memory();
	if (remembered *r = find(host, port))
		r->used = false;
}

void forget_all_unreachable() noexcept
{
	const auto guard = hold_memory();
	for (remembered &r : servers_down.servers)
		r.used = false;
}

bool unreachable_lately(const std::string &host, int port) noexcept
{
	const auto guard = hold_memory();
	const remembered *r = find(host, port);
	return r != nullptr &&
	       clock_type::now() - r->when < std::chrono::milliseconds(memory_ms.load());
}

void set_unreachable_memory(long ms) noexcept
{
	memory_ms = ms > 0 ? ms : default_unreachable_memory_ms;
}

} // namespace fedfs::nsdb
