// SPDX-License-Identifier: MIT
#include "bench/soak/soak_plan.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace fedfs::soak {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char *build_kind = "AddressSanitizer + UBSan";
constexpr int slowdown = 2;
#elif defined(__SANITIZE_THREAD__)
constexpr const char *build_kind = "ThreadSanitizer";
constexpr int slowdown = 3;
#else
constexpr const char *build_kind = "normal";
constexpr int slowdown = 1;
#endif

double number(const std::vector<std::string> &args, std::size_t &i)
{
	if (i + 1 >= args.size())
		throw std::invalid_argument(args[i] + " wants a number");
	const std::string &text = args[++i];
	std::size_t used = 0;
	double v = std::stod(text, &used);
	if (used != text.size() || v <= 0)
		throw std::invalid_argument(args[i - 1] + " wants a positive number, not " + text);
	return v;
}

// Splits the workers of the replicated NSDB into their jobs.
void share_out(soak_plan &p, int workers)
{
	p.updaters = std::max(1, workers / 5);
	p.listers = std::max(1, workers / 5);
	p.session_resolvers = std::max(1, workers / 6);
	p.resolvers = std::max(1, workers - p.updaters - p.listers - p.session_resolvers);
}

} // namespace

std::string usage()
{
	return "usage: fedfs_soak [--seconds N] [--threads N] [--fsns N] [--no-kerberos]\n"
	       "                  [--no-forks] [--progress N]\n"
	       "  --seconds N   how long the faults and the calls go on (default 60)\n"
	       "  --threads N   workers on the replicated NSDB (default: the cores, 4 to 12,\n"
	       "                halved under AddressSanitizer, a third under ThreadSanitizer)\n"
	       "  --fsns N      FSNs of the replicated NSDB (default 48)\n"
	       "  --no-kerberos no Kerberos NSDB (it runs where the realm's tools are installed)\n"
	       "  --no-forks    no forked children\n"
	       "  --progress N  a line of figures every N seconds (default 10)\n";
}

soak_plan plan_from_arguments(const std::vector<std::string> &args)
{
	soak_plan p;
	p.build = build_kind;
	int threads = 0;
	for (std::size_t i = 0; i < args.size(); ++i) {
		const std::string &a = args[i];
		if (a == "--seconds")
			p.seconds = number(args, i);
		else if (a == "--threads")
			threads = static_cast<int>(number(args, i));
		else if (a == "--fsns")
			p.fsns = static_cast<int>(number(args, i));
		else if (a == "--progress")
			p.progress_every_s = number(args, i);
		else if (a == "--no-kerberos")
			p.kerberos = false;
		else if (a == "--no-forks") {
			p.forks = false;
			p.forks_off_reason = "--no-forks";
		} else
			throw std::invalid_argument("unknown argument " + a);
	}
	const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
	if (threads == 0) {
		threads = std::max(3, std::clamp(cores, 4, 12) / slowdown);
		p.scaling = std::to_string(cores) + " cores, " + build_kind + " build: " +
			    std::to_string(threads) + " workers on the replicated NSDB (the cores, 4 to 12" +
			    (slowdown > 1 ? ", divided by " + std::to_string(slowdown) +
						    " for the sanitizer's cost"
					  : std::string()) +
			    ")";
	} else {
		p.scaling = std::to_string(cores) + " cores, " + build_kind + " build: " +
			    std::to_string(threads) + " workers on the replicated NSDB (--threads)";
	}
	share_out(p, threads);
	return p;
}

} // namespace fedfs::soak
