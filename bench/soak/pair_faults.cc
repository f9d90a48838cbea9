// SPDX-License-Identifier: MIT
#include "bench/soak/pair_faults.h"

#include <csignal>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/soak/direct_ldap.h"

namespace fedfs::soak {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/PID/stat ("T" stopped, "Z" zombie), or 0 when
// the process is gone.
char process_state(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(stat, line);
	std::size_t close = line.rfind(')');
	if (close == std::string::npos || close + 2 >= line.size())
		return 0;
	return line[close + 2];
}

template <class Done>
bool wait_for(Done done, std::chrono::milliseconds most)
{
	const instant end = soak_clock::now() + most;
	while (!done()) {
		if (soak_clock::now() > end)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

// Sleeps for d, or less once the run stops.
void hold_for(run_control &c, soak_clock::duration d)
{
	const instant end = soak_clock::now() + d;
	while (!c.stopping.load() && soak_clock::now() < end)
		std::this_thread::sleep_for(20ms);
}

} // namespace

pid_t pair_faults::pid(int member) const { return member == 0 ? pair_.pid() : pair_.replica_pid(); }

std::string pair_faults::uri(int member) const
{
	return member == 0 ? pair_.uri() : pair_.replica_uri();
}

void pair_faults::mark(int member, bool up)
{
	if (up_[member] == up)
		return;
	up_[member] = up;
	states_.set_up(member, up);
	std::lock_guard hold(lock_);
	if (!up)
		went_down_[member] = soak_clock::now();
	else
		counts_.down_s[member] += seconds_between(went_down_[member], soak_clock::now());
}

void pair_faults::stop(int member)
{
	// Recorded first: from the signal on, the server may not answer.
	mark(member, false);
	stopped_[member] = true;
	kill(pid(member), SIGSTOP);
	if (wait_for([&] { return process_state(pid(member)) == 'T'; }, 2000ms))
		states_.surely_down(member);
	else
		board_.note("fault injection", soak_clock::now(),
			    "server " + uri(member) + " did not stop");
	std::lock_guard hold(lock_);
	++counts_.stops;
}

void pair_faults::resume(int member)
{
	kill(pid(member), SIGCONT);
	stopped_[member] = false;
	mark(member, true);
}

void pair_faults::kill_member(int member)
{
	mark(member, false);
	const pid_t p = pid(member);
	kill(p, SIGKILL);
	running_[member] = false;
	stopped_[member] = false;
	if (wait_for([&] { char s = process_state(p); return s == 0 || s == 'Z'; }, 5000ms))
		states_.surely_down(member);
	else
		board_.note("fault injection", soak_clock::now(),
			    "server " + uri(member) + " did not die");
	std::lock_guard hold(lock_);
	++counts_.kills;
}

void pair_faults::restart_missing()
{
	// The start script waits on the second member: it must not be stopped.
	for (int m = 0; m < 2; ++m)
		if (stopped_[m])
			resume(m);
	const instant began = soak_clock::now();
	try {
		pair_.start_missing();
	} catch (const std::exception &e) {
		board_.note("fault injection", began, std::string("restart failed: ") + e.what());
		std::lock_guard hold(lock_);
		++counts_.restart_failures;
		return;
	}
	for (int m = 0; m < 2; ++m) {
		if (running_[m])
			continue;
		if (!wait_for([&] { return server_answers(uri(m), 500); }, 30000ms)) {
			board_.note("fault injection", began,
				    "server " + uri(m) + " did not answer within 30 s of its restart");
			std::lock_guard hold(lock_);
			++counts_.restart_failures;
		}
		running_[m] = true;
		mark(m, true);
	}
	std::lock_guard hold(lock_);
	++counts_.restarts;
	counts_.longest_restart_s =
		std::max(counts_.longest_restart_s, seconds_between(began, soak_clock::now()));
}

void pair_faults::run(run_control &c, unsigned seed)
{
	std::mt19937 rng(seed);
	auto between = [&](int lo_ms, int hi_ms) {
		return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng));
	};
	while (!c.stopping.load()) {
		hold_for(c, between(1000, 4000));
		if (c.stopping.load())
			break;
		const int member = std::uniform_int_distribution<int>(0, 1)(rng);
		const int kind = std::uniform_int_distribution<int>(0, 7)(rng);
		if (kind <= 2) {
			stop(member);
			hold_for(c, between(500, 3000));
			resume(member);
		} else if (kind <= 4) {
			kill_member(member);
			hold_for(c, between(0, 1500));
			restart_missing();
		} else if (kind <= 6) {
			stop(member);
			hold_for(c, between(500, 2000));
			kill_member(member);
			{
				std::lock_guard hold(lock_);
				++counts_.stopped_then_killed;
			}
			hold_for(c, between(0, 1000));
			restart_missing();
		} else {
			stop(member);
			kill_member(1 - member);
			{
				std::lock_guard hold(lock_);
				++counts_.both;
			}
			hold_for(c, between(500, 2000));
			resume(member);
			restart_missing();
		}
	}
	for (int m = 0; m < 2; ++m)
		if (stopped_[m])
			resume(m);
	if (!running_[0] || !running_[1])
		restart_missing();
}

fault_counts pair_faults::counts() const
{
	std::lock_guard hold(lock_);
	return counts_;
}

} // namespace fedfs::soak
