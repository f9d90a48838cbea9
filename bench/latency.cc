// SPDX-License-Identifier: MIT
#include "bench/latency.h"

namespace fedfs::bench {

double timer_floor_ns()
{
	latency_sample empty;
	empty.reserve(10000);
	for (int i = 0; i < 10000; ++i)
		empty.time([] {});
	return empty.quantile(0.5);
}

} // namespace fedfs::bench
