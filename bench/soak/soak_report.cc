// SPDX-License-Identifier: MIT
#include "bench/soak/soak_report.h"

#include <cstdio>
#include <fstream>

namespace fedfs::soak {
namespace {

void must(bool &all, const char *what, bool held, const std::string &figure)
{
	std::printf("  %-4s %-52s %s\n", held ? "ok" : "FAIL", what, figure.c_str());
	all = all && held;
}

std::string count_text(unsigned long long n) { return std::to_string(n); }

} // namespace

std::string load_averages()
{
	std::ifstream in("/proc/loadavg");
	double a = 0, b = 0, c = 0;
	in >> a >> b >> c;
	char text[64];
	std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
	return text;
}

void print_progress(const run_figures &f)
{
	std::printf("%6.0f s  %9llu calls  %llu wrong  %llu failed while up  %llu excused  "
		    "longest %.2f s | stops %llu kills %llu both %llu | clock +%ld s | forks %llu "
		    "(hung %llu) | rss %.1f MiB heap %.1f MiB (large blocks %.0f MiB) fds %d-%d | "
		    "rewriter rss %.1f MiB "
		    "fds %d | load %s\n",
		    f.elapsed_s, static_cast<unsigned long long>(f.all.calls),
		    static_cast<unsigned long long>(f.all.wrong),
		    static_cast<unsigned long long>(f.all.failed_while_up),
		    static_cast<unsigned long long>(f.all.failed_excused), f.all.longest_s,
		    static_cast<unsigned long long>(f.faults.stops),
		    static_cast<unsigned long long>(f.faults.kills),
		    static_cast<unsigned long long>(f.faults.both), f.clock_offset_s,
		    static_cast<unsigned long long>(f.forks.forks),
		    static_cast<unsigned long long>(f.forks.hung), f.self.rss_kib / 1024.0,
		    f.self.heap / 1048576.0, f.self.large_blocks / 1048576.0, f.self.fds_fewest,
		    f.self.fds_most,
		    f.rewriter.rss_kib / 1024.0, f.rewriter.fds_fewest, load_averages().c_str());
	std::fflush(stdout);
}

bool print_final(const final_figures &f)
{
	const run_figures &r = f.run;
	std::printf("\n==== calls (%.0f s)\n", r.elapsed_s);
	std::printf("  %-16s %-16s %9s %9s %7s %9s %7s %7s %9s %8s %8s\n", "NSDB", "call", "calls",
		    "right", "stale", "max lag", "excused", "up", "wrong", "mean", "longest");
	for (std::size_t o = 0; o < f.table.size(); ++o)
		for (std::size_t k = 0; k < f.table[o].size(); ++k) {
			const call_counts &c = f.table[o][k];
			if (c.calls == 0)
				continue;
			std::printf("  %-16s %-16s %9llu %9llu %7llu %7.1f s %7llu %7llu %9llu %5.1f ms "
				    "%6.2f s (at %.0f s)\n",
				    origin_name(origin(o)), call_kind_name(call_kind(k)),
				    static_cast<unsigned long long>(c.calls),
				    static_cast<unsigned long long>(c.right),
				    static_cast<unsigned long long>(c.stale), c.max_lag_s,
				    static_cast<unsigned long long>(c.failed_excused),
				    static_cast<unsigned long long>(c.failed_while_up),
				    static_cast<unsigned long long>(c.wrong), 1000 * c.total_s / double(c.calls),
				    c.longest_s, c.longest_at_s);
		}
	std::printf("  (stale: a right answer that was not the newest set, at most \"max lag\" after "
		    "it ended; excused: failed while no server could answer or one went down during "
		    "the call; up: failed although a server was up throughout)\n");

	const fault_counts &fc = r.faults;
	std::printf("\n==== faults\n  replicated pair: %llu stops (%llu of them then killed), %llu "
		    "kills, %llu times both at once, %llu restarts (longest %.1f s, %llu failed); "
		    "first server not up %.1f s, replica %.1f s\n",
		    static_cast<unsigned long long>(fc.stops),
		    static_cast<unsigned long long>(fc.stopped_then_killed),
		    static_cast<unsigned long long>(fc.kills), static_cast<unsigned long long>(fc.both),
		    static_cast<unsigned long long>(fc.restarts), fc.longest_restart_s,
		    static_cast<unsigned long long>(fc.restart_failures), fc.down_s[0], fc.down_s[1]);
	std::printf("  cache clock: %ld steps forward, %ld s in all\n", r.clock_steps,
		    r.clock_offset_s);
	std::printf("  forks: %llu, %llu hung, %llu failed, the longest child %.2f s\n",
		    static_cast<unsigned long long>(r.forks.forks),
		    static_cast<unsigned long long>(r.forks.hung),
		    static_cast<unsigned long long>(r.forks.failed), r.forks.longest_s);
	std::printf("  settings rewritten by another process: %llu writes, %llu failed%s%s\n",
		    static_cast<unsigned long long>(f.settings.written),
		    static_cast<unsigned long long>(f.settings.failed),
		    f.settings.first_failure.empty() ? "" : "; first: ",
		    f.settings.first_failure.c_str());
	std::printf("  updates of another client, straight over LDAP (no flush of this process's "
		    "cache): %llu\n",
		    f.other_client_updates);
	if (!f.kerberos_missing.empty())
		std::printf("  no Kerberos NSDB: %s\n", f.kerberos_missing.c_str());

	std::printf("\n==== resources (this process)\n  %8s %10s %10s %10s %12s %6s\n", "at",
		    "rss MiB", "heap MiB", "large MiB", "descriptors", "kept");
	const std::size_t n = f.self_samples.size();
	const std::size_t every = std::max<std::size_t>(1, n / 12);
	for (std::size_t i = 0; i < n; i += every) {
		const resource_sample &s = f.self_samples[i];
		std::printf("  %6.0f s %10.1f %10.2f %10.1f %8d-%-3d %6d\n", s.at_s,
			    s.rss_kib / 1024.0, s.heap / 1048576.0, s.large_blocks / 1048576.0,
			    s.fds_fewest, s.fds_most, s.kept_sessions);
	}
	std::printf("  (heap: blocks below 1 MiB; large: blocks of 1 MiB or more, which come and go "
		    "with whole sessions, such as the SASL GSSAPI plugin's 16 MiB decode buffer of "
		    "each Kerberos session with a security layer; kept: the idle sessions the library "
		    "keeps, at the second's fewest descriptors)\n");
	std::printf("  descriptors once every worker had ended: %d\n", f.quiet_fds_at_end);
	std::printf("  warm-up %.0f s; then %s\n  %s\n", warm_up_seconds(r.plan->seconds),
		    f.self_flat.text.c_str(), f.rewriter_flat.text.c_str());

	if (!f.notes.empty()) {
		std::printf("\n==== events\n");
		for (const std::string &note : f.notes)
			std::printf("  %s\n", note.c_str());
	}

	std::printf("\n==== must hold\n");
	bool all = true;
	must(all, "wrong answers: 0", r.all.wrong == 0, count_text(r.all.wrong));
	must(all, "calls failed while a server was up: 0", r.all.failed_while_up == 0,
	     count_text(r.all.failed_while_up));
	must(all, "forked children hung or failed: 0", r.forks.hung + r.forks.failed == 0,
	     count_text(r.forks.hung + r.forks.failed) + " of " + count_text(r.forks.forks));
	must(all, "workers still inside a call at the end: 0", f.hung_workers == 0,
	     std::to_string(f.hung_workers));
	must(all, "settings writes of the other process failed: 0",
	     f.settings.failed == 0 && f.settings.exited_cleanly,
	     count_text(f.settings.failed) + (f.settings.exited_cleanly ? "" : ", it did not end cleanly"));
	must(all, "servers that could not be restarted: 0", fc.restart_failures == 0,
	     count_text(fc.restart_failures));
	must(all, "resident memory flat after the warm-up", f.self_flat.rss_flat, "");
	must(all, "heap in use flat after the warm-up", f.self_flat.heap_flat, "");
	must(all, "open descriptors flat after the warm-up", f.self_flat.fds_flat, "");
	must(all, "the settings rewriter's memory and descriptors flat",
	     f.rewriter_flat.rss_flat && f.rewriter_flat.fds_flat, "");
	std::printf("\n  longest call %.2f s; load averages %s at the start, %s at the end\n",
		    r.all.longest_s, f.load_at_start.c_str(), f.load_at_end.c_str());
	std::printf("fedfs_soak: %s\n", all ? "passed" : "FAILED");
	std::fflush(stdout);
	return all;
}

} // namespace fedfs::soak
