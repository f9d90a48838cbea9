// Benchmark 6: the peak resident memory of a process that resolves every
// FSN of the memory namespace (100,000) once each through the lookup cache,
// against a process that sends the same searches itself and keeps nothing.
//
// Each side is a fresh child process (this program again, see
// memory_child.h), so that nothing this process holds counts.  Counters:
//
//   peak_MiB         the library child's peak resident memory (VmHWM)
//   base_peak_MiB    the raw child's
//   ratio            peak_MiB / base_peak_MiB
//   entries          lookup-cache entries alive when the library child ends
//   bytes_per_entry  (peak - base peak) / entries
//   resolved         FSNs the library child resolved (each one's two FSLs)
//   base_seconds     the raw child's resolution time
//
// The benchmark's time is the library child's resolution time; it runs once.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/cache_fill.h"
#include "bench/memory_child.h"

extern char **environ;

namespace fedfs::bench {

namespace {

using child_report = std::map<std::string, double>;

// Runs the child in mode and reads its report; empty when it fails.
child_report run_child(const char *mode)
{
	const nsdb_target &nsdb = config().memory_nsdb;
	const std::string port = std::to_string(nsdb.port);
	std::vector<const char *> args = {config().self.c_str(), memory_child_flag, mode,
					  nsdb.host.c_str(),     port.c_str(),      nsdb.nce.c_str(),
					  nsdb.fsns_file.c_str(), nullptr};
	int out[2];
	if (pipe(out) != 0)
		return {};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	posix_spawn_file_actions_addclose(&actions, out[0]);
	posix_spawn_file_actions_addclose(&actions, out[1]);
	pid_t pid = -1;
	const int rc = posix_spawn(&pid, args[0], &actions, nullptr,
				   const_cast<char *const *>(args.data()), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	if (rc != 0) {
		close(out[0]);
		return {};
	}
	child_report report;
	if (std::FILE *f = fdopen(out[0], "r")) {
		char name[64];
		double value;
		while (std::fscanf(f, "%63s %lf", name, &value) == 2)
			report[name] = value;
		std::fclose(f);
	} else {
		close(out[0]);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		std::fprintf(stderr, "fedfs_bench: the %s memory child failed (wait status %d)\n",
			     mode, status);
		return {};
	}
	return report;
}

void memory_of_resolutions(benchmark::State &state)
{
	empty_filled_caches();
	const double fsns = static_cast<double>(config().memory_nsdb.fsns.size());
	for (auto _ : state) {
		child_report raw = run_child("raw");
		child_report library = run_child("library");
		if (!check(state, !raw.empty() && !library.empty(), "a memory child failed"))
			break;
		if (library["resolved"] != fsns || raw["resolved"] != fsns) {
			std::fprintf(stderr,
				     "fedfs_bench: of %.0f FSNs the library child resolved %.0f, "
				     "the raw child %.0f\n",
				     fsns, library["resolved"], raw["resolved"]);
			check(state, false, "a memory child did not resolve every FSN");
			break;
		}
		state.SetIterationTime(library["seconds"]);
		const double mib = 1024;
		state.counters["peak_MiB"] = library["peak_kib"] / mib;
		state.counters["base_peak_MiB"] = raw["peak_kib"] / mib;
		state.counters["ratio"] = library["peak_kib"] / raw["peak_kib"];
		state.counters["entries"] = library["entries"];
		state.counters["bytes_per_entry"] =
			library["entries"] > 0
				? (library["peak_kib"] - raw["peak_kib"]) * 1024 / library["entries"]
				: 0;
		state.counters["resolved"] = library["resolved"];
		state.counters["base_seconds"] = raw["seconds"];
	}
}

} // namespace

void register_memory_benchmarks()
{
	const std::string name = "6_memory/" +
				 std::to_string(config().memory_nsdb.fsns.size()) +
				 "_resolutions_vs_raw";
	configure(benchmark::RegisterBenchmark(name.c_str(), memory_of_resolutions),
		  benchmark::kMillisecond)
		->Iterations(1);
}

} // namespace fedfs::bench
