// SPDX-License-Identifier: MIT
// fedfs_soak: the library inside a long-lived process that meets a site's
// faults.  For the time asked it runs many threads that resolve, list and
// update through the public calls against a replicated pair of
// scripts/nsdb-server (and a Kerberos NSDB with 20 s tickets where the
// realm's tools are installed), while it stops, kills and restarts the
// servers, rewrites the settings from another process, steps the cache
// clock forward and forks children that use the library.  Every answer is
// judged against what the directory held; the report says what must
// hold, and the exit status is 0 only when all of it did (1 otherwise, 2
// when the run could not be set up).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "bench/soak/fork_checks.h"
#include "bench/soak/heap_count.h"
#include "bench/soak/pair_faults.h"
#include "bench/soak/resource_watch.h"
#include "bench/soak/settings_rewriter.h"
#include "bench/soak/soak_directory.h"
#include "bench/soak/soak_plan.h"
#include "bench/soak/soak_report.h"
#include "bench/soak/stepped_clock.h"
#include "bench/soak/workers.h"
#include "nsdb/kept_sessions.h"

namespace fedfs::soak {
namespace {

using namespace std::chrono_literals;

// How long the workers may take to come out of their last call once the
// run stops: past the library's own limits (5 s to connect, 30 s an
// operation), a call still inside is hung.
constexpr auto worker_exit_limit = 120s;
// How long a forked child may take to resolve, list twice and exit, its
// calls perhaps waiting on a stopped server.
constexpr auto child_limit = 20s;

std::string own_program()
{
	char path[4096];
	const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	return n > 0 ? std::string(path, std::size_t(n)) : "/proc/self/exe";
}

int open_descriptors()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (const dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
		--n;
	}
	return n;
}

// The worker threads, with a count of those that have ended, so that the
// run can wait for them within a limit.
class worker_pool {
public:
	template <class Body>
	void start(Body body)
	{
		++started_;
		threads_.emplace_back([this, body] {
			body();
			std::lock_guard hold(lock_);
			++ended_;
			ended_cv_.notify_all();
		});
	}
	// Joins them all when they end within limit; else the number still
	// running (left detached: the process is about to end).
	int join_within(std::chrono::seconds limit)
	{
		std::unique_lock hold(lock_);
		const bool all = ended_cv_.wait_for(hold, limit, [&] { return ended_ == started_; });
		hold.unlock();
		if (!all) {
			for (std::thread &t : threads_)
				t.detach();
			return started_ - ended_;
		}
		for (std::thread &t : threads_)
			t.join();
		return 0;
	}

private:
	std::vector<std::thread> threads_;
	std::mutex lock_;
	std::condition_variable ended_cv_;
	int started_ = 0, ended_ = 0;
};

void print_plan(const soak_plan &p, const soak_directory &d)
{
	std::printf("fedfs_soak: %.0f s against the replicated pair %s and %s", p.seconds,
		    d.pair->uri().c_str(), d.pair->replica_uri().c_str());
	if (d.kerberos)
		std::printf(" and the Kerberos NSDB %s (tickets of %d s)", d.kerberos->uri().c_str(),
			    ticket_life_seconds);
	std::printf("\nfedfs_soak: %s\n", p.scaling.c_str());
	std::printf("fedfs_soak: on the pair %d resolving, %d resolving on sessions of their own, "
		    "%d listing, %d updating, and another client updating straight over LDAP; "
		    "%d FSNs",
		    p.resolvers, p.session_resolvers, p.listers, p.updaters, p.fsns);
	if (d.kerberos)
		std::printf("; on the Kerberos NSDB 1 resolving, 1 listing, 1 updating, %d FSNs",
			    p.kerberos_fsns);
	else
		std::printf("; no Kerberos NSDB (%s)", d.kerberos_missing.c_str());
	if (p.forks)
		std::printf("; a fork every second or so");
	else
		std::printf("; no forks (%s)", p.forks_off_reason.c_str());
	std::printf("\nfedfs_soak: a resolution may lag an update by %lld s (the cache's 60 s and 1 s "
		    "between the server's answer and the store); load averages %s\n",
		    static_cast<long long>(resolution_lag.count()), load_averages().c_str());
	std::fflush(stdout);
}

int run(const soak_plan &plan)
{
	const std::string load_at_start = load_averages();
	std::unique_ptr<soak_directory> d;
	try {
		d = set_up_directory(plan);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "fedfs_soak: the run could not be set up: %s\n", e.what());
		return 2;
	}
	print_plan(plan, *d);
	install_stepped_clock();

	const instant start = soak_clock::now();
	const instant end = start + std::chrono::duration_cast<soak_clock::duration>(
					    std::chrono::duration<double>(plan.seconds));
	tally_board board(start);
	run_control control;
	control.board = &board;
	std::unique_ptr<settings_rewriter> rewriter;
	try {
		rewriter = std::make_unique<settings_rewriter>(own_program(), d->settings);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "fedfs_soak: %s\n", e.what());
		return 2;
	}
	resource_watch self("this process", 0, start, plan.seconds, [&] {
		std::size_t kept = nsdb::idle_kept_sessions(d->pair_target.host.c_str(),
							    d->pair_target.port);
		if (d->kerberos)
			kept += nsdb::idle_kept_sessions(d->kerberos_target.host.c_str(),
							 d->kerberos_target.port);
		return static_cast<int>(kept);
	});
	resource_watch other("settings rewriter", rewriter->pid(), start, plan.seconds);
	std::atomic<bool> sampling{true};
	std::thread self_sampler([&] {
		while (sampling.load())
			self.sample_second();
	});
	std::thread other_sampler([&] {
		while (sampling.load())
			other.sample_second();
	});

	std::random_device seeds;
	pair_faults faults(*d->pair, d->pair_states, board);
	std::thread injector([&, seed = seeds()] { faults.run(control, seed); });
	// The cache clock steps forward every 10 to 30 s, mostly by a little:
	// a step past a lifetime expires every entry at once, and entries must
	// also live out whole lifetimes now and then, or a lifetime that is too
	// long would go unseen.
	std::atomic<long> clock_steps{0};
	std::thread stepper([&, seed = seeds()] {
		std::mt19937 rng(seed);
		const std::time_t steps[] = {1, 1, 7, 7, 7, 7, 61, 61, 61, 301};
		while (!control.stopping.load()) {
			const instant next = soak_clock::now() + std::chrono::milliseconds(
									 std::uniform_int_distribution<int>(
										 10000, 30000)(rng));
			while (!control.stopping.load() && soak_clock::now() < next)
				std::this_thread::sleep_for(50ms);
			if (control.stopping.load())
				break;
			step_cache_clock(steps[std::uniform_int_distribution<int>(0, 9)(rng)]);
			++clock_steps;
		}
	});
	fork_counts forks;
	std::mutex forks_lock;
	std::thread forker;
	if (plan.forks)
		forker = std::thread([&, seed = seeds()] {
			fork_loop(d->pair_target, control, 1000ms, child_limit, seed, forks, forks_lock);
		});

	worker_pool workers;
	for (int i = 0; i < plan.resolvers; ++i)
		workers.start([&, seed = seeds()] { resolve_loop(d->pair_target, control, seed); });
	for (int i = 0; i < plan.session_resolvers; ++i)
		workers.start(
			[&, seed = seeds()] { session_resolve_loop(d->pair_target, control, seed); });
	for (int i = 0; i < plan.listers; ++i)
		workers.start([&, seed = seeds()] { list_loop(d->pair_target, control, seed); });
	// The FSNs shared out among the updaters and the other client.
	const std::vector<std::string> &fsns = d->pair_history.fsns();
	const std::size_t owners = std::size_t(plan.updaters) + 1;
	auto share = [&](std::size_t owner) {
		std::vector<std::string> own;
		for (std::size_t f = owner; f < fsns.size(); f += owners)
			own.push_back(fsns[f]);
		return own;
	};
	for (int i = 0; i < plan.updaters; ++i)
		workers.start([&, own = share(std::size_t(i)), seed = seeds()] {
			update_loop(d->pair_target, own, control, seed);
		});
	std::atomic<std::uint64_t> other_updates{0};
	workers.start([&, own = share(owners - 1), seed = seeds()] {
		other_client_update_loop(d->pair_target, own, control, seed, other_updates);
	});
	if (d->kerberos) {
		const nsdb_target &k = d->kerberos_target;
		workers.start([&, seed = seeds()] { resolve_loop(k, control, seed); });
		workers.start([&, seed = seeds()] { list_loop(k, control, seed); });
		workers.start([&, seed = seeds()] {
			update_loop(k, d->kerberos_history.fsns(), control, seed);
		});
	}

	auto figures = [&] {
		run_figures f;
		f.plan = &plan;
		f.elapsed_s = seconds_between(start, soak_clock::now());
		f.all = board.total();
		f.faults = faults.counts();
		{
			std::lock_guard hold(forks_lock);
			f.forks = forks;
		}
		f.clock_steps = clock_steps.load();
		f.clock_offset_s = static_cast<long>(cache_clock_offset());
		f.self = self.last();
		f.rewriter = other.last();
		return f;
	};
	instant next_progress = start + std::chrono::duration_cast<soak_clock::duration>(
						std::chrono::duration<double>(plan.progress_every_s));
	while (soak_clock::now() < end) {
		std::this_thread::sleep_for(std::min<soak_clock::duration>(200ms, end - soak_clock::now()));
		if (soak_clock::now() >= next_progress) {
			print_progress(figures());
			next_progress += std::chrono::duration_cast<soak_clock::duration>(
				std::chrono::duration<double>(plan.progress_every_s));
			// Only what a call still in flight may be judged by.
			d->pair_states.forget_before(soak_clock::now() - 300s);
		}
	}
	sampling = false;
	control.stopping = true;
	injector.join();
	stepper.join();
	const int hung = workers.join_within(worker_exit_limit);
	if (forker.joinable()) {
		if (hung == 0)
			forker.join();
		else
			forker.detach();
	}
	self_sampler.join();
	other_sampler.join();

	final_figures f;
	f.run = figures();
	f.run.elapsed_s = plan.seconds;
	f.table = board.totals();
	f.notes = board.notes();
	f.settings = rewriter->stop();
	f.self_flat = self.judge(plan.seconds);
	f.rewriter_flat = other.judge(plan.seconds);
	f.self_samples = self.samples();
	f.hung_workers = hung;
	f.quiet_fds_at_end = open_descriptors();
	f.load_at_start = load_at_start;
	f.load_at_end = load_averages();
	f.kerberos_missing = d->kerberos_missing;
	f.other_client_updates = other_updates.load();
	const bool passed = print_final(f);
	if (hung > 0) {
		// Threads still inside the library: no orderly exit is possible.
		// The servers stop by themselves once this process is gone.
		std::fflush(stdout);
		std::_Exit(1);
	}
	return passed ? 0 : 1;
}

} // namespace
} // namespace fedfs::soak

int main(int argc, char **argv)
{
	using namespace fedfs::soak;
	std::vector<std::string> args(argv + 1, argv + argc);
	if (!args.empty() && args[0] == rewrite_settings_option)
		return rewrite_settings_main({args.begin() + 1, args.end()});
	start_counting_heap();
	soak_plan plan;
	try {
		plan = plan_from_arguments(args);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "fedfs_soak: %s\n%s", e.what(), usage().c_str());
		return 2;
	}
	return run(plan);
}
