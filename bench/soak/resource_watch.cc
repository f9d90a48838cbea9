// SPDX-License-Identifier: MIT
#include "bench/soak/resource_watch.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "bench/soak/heap_count.h"

namespace fedfs::soak {
namespace {

// What resident memory may grow by after the warm-up: in KiB, and as a
// share of the first half's.  A sanitizer's own memory (its shadow of
// every address its allocator has handed out, its quarantine of freed
// blocks) grows for minutes whatever the program does; there the heap in
// use, the sanitizer's exact count of the blocks alive, stays as strict.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double rss_growth_kib = 16384, rss_growth_share = 0.15;
#else
constexpr double rss_growth_kib = 4096, rss_growth_share = 0.05;
#endif

std::string proc_dir(pid_t pid)
{
	return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
}

long rss_kib(pid_t pid)
{
	std::ifstream statm(proc_dir(pid) + "/statm");
	long size = 0, resident = 0;
	statm >> size >> resident;
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int open_fds(pid_t pid)
{
	DIR *d = opendir((proc_dir(pid) + "/fd").c_str());
	if (d == nullptr)
		return -1;
	int n = 0;
	while (const dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	// The directory's own descriptor, when it is this process's.
	return pid == 0 ? n - 1 : n;
}

template <class Field>
double median(std::vector<resource_sample>::const_iterator from,
	      std::vector<resource_sample>::const_iterator to, Field field)
{
	std::vector<double> v;
	for (auto s = from; s != to; ++s)
		v.push_back(static_cast<double>(field(*s)));
	if (v.empty())
		return 0;
	std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
	return v[v.size() / 2];
}

} // namespace

double warm_up_seconds(double run_seconds) { return std::max(10.0, run_seconds / 5); }

resource_watch::resource_watch(std::string name, pid_t pid, instant start, double seconds,
			       std::function<int()> kept_sessions)
	: name_(std::move(name)), pid_(pid), kept_sessions_(std::move(kept_sessions)), start_(start)
{
	// Room for every sample, so that the watch does not grow the heap it
	// measures.
	samples_.reserve(static_cast<std::size_t>(seconds) + 120);
}

void resource_watch::sample_second()
{
	resource_sample s;
	s.fds_fewest = s.fds_unkept = 1 << 30;
	for (int i = 0; i < 5; ++i) {
		if (i > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		const int kept = kept_sessions_ ? kept_sessions_() : 0;
		const int n = open_fds(pid_);
		if (n < s.fds_fewest) {
			s.fds_fewest = n;
			s.kept_sessions = kept;
		}
		s.fds_most = std::max(s.fds_most, n);
		s.fds_unkept = std::min(s.fds_unkept, n - kept);
	}
	s.at_s = seconds_between(start_, soak_clock::now());
	s.rss_kib = rss_kib(pid_);
	if (pid_ == 0) {
		const heap_bytes h = heap_in_use();
		s.heap = h.small;
		s.large_blocks = h.large;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	std::lock_guard hold(lock_);
	if (samples_.size() < samples_.capacity())
		samples_.push_back(s);
}

resource_sample resource_watch::last() const
{
	std::lock_guard hold(lock_);
	return samples_.empty() ? resource_sample{} : samples_.back();
}

std::vector<resource_sample> resource_watch::samples() const
{
	std::lock_guard hold(lock_);
	return samples_;
}

flatness resource_watch::judge(double run_seconds) const
{
	const std::vector<resource_sample> all = samples();
	const double warm = warm_up_seconds(run_seconds);
	const double middle = warm + (run_seconds - warm) / 2;
	auto first = std::find_if(all.begin(), all.end(),
				  [&](const resource_sample &s) { return s.at_s >= warm; });
	auto second = std::find_if(first, all.end(),
				   [&](const resource_sample &s) { return s.at_s >= middle; });
	flatness f;
	char line[512];
	if (first == second || second == all.end()) {
		f.text = name_ + ": too few samples after the warm-up to judge";
		f.rss_flat = f.heap_flat = f.fds_flat = false;
		return f;
	}
	const double rss1 = median(first, second, [](auto &s) { return s.rss_kib; });
	const double rss2 = median(second, all.end(), [](auto &s) { return s.rss_kib; });
	const double rss_limit = std::max(rss_growth_kib, rss1 * rss_growth_share);
	f.rss_flat = rss2 <= rss1 + rss_limit;
	const double fd1 = median(first, second, [](auto &s) { return s.fds_unkept; });
	const double fd2 = median(second, all.end(), [](auto &s) { return s.fds_unkept; });
	f.fds_flat = fd2 <= fd1 + 1;
	std::snprintf(line, sizeof line,
		      "%s: resident %.1f then %.1f MiB (limit +%.1f) %s; descriptors but the kept "
		      "sessions %.0f then %.0f (limit +1) %s",
		      name_.c_str(), rss1 / 1024, rss2 / 1024, rss_limit / 1024,
		      f.rss_flat ? "flat" : "GREW", fd1, fd2, f.fds_flat ? "flat" : "GREW");
	f.text = line;
	if (first->heap >= 0) {
		const double h1 = median(first, second, [](auto &s) { return s.heap; });
		const double h2 = median(second, all.end(), [](auto &s) { return s.heap; });
		const double h_limit = std::max(262144.0, h1 * 0.05);
		f.heap_flat = h2 <= h1 + h_limit;
		std::snprintf(line, sizeof line, "; heap %.2f then %.2f MiB (limit +%.2f) %s",
			      h1 / 1048576, h2 / 1048576, h_limit / 1048576,
			      f.heap_flat ? "flat" : "GREW");
		f.text += line;
	}
	return f;
}

} // namespace fedfs::soak
