// SPDX-License-Identifier: MIT
// Work for the tests that run many threads at once.
#pragma once

#include <thread>
#include <vector>

namespace fedfs::test {

// Runs a copy of worker as worker(id) for every id from 0 to count - 1, each
// on a thread of its own, and returns once all of them have ended.
template <class Worker>
void on_threads(int count, const Worker &worker)
{
	std::vector<std::thread> pool;
	for (int id = 0; id < count; ++id)
		pool.emplace_back(worker, id);
	for (auto &t : pool)
		t.join();
}

} // namespace fedfs::test
