// SPDX-License-Identifier: MIT
#include "bench/bench_config.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace fedfs::bench {

namespace {

run_config *the_config = nullptr;
bool failed = false;

} // namespace

const run_config &config() { return *the_config; }

void set_config(run_config c)
{
	delete the_config;
	the_config = new run_config(std::move(c));
}

std::vector<std::string> read_fsn_list(const std::string &path)
{
	std::vector<std::string> fsns;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			fsns.push_back(line);
	return fsns;
}

unique_secret admin_password() { return password_of(config().admin_password_file); }

unique_secret password_of(const std::string &password_file)
{
	std::FILE *f = std::fopen(password_file.c_str(), "r");
	if (f == nullptr)
		return nullptr;
	char line[512];
	const bool read = std::fgets(line, sizeof line, f) != nullptr;
	std::fclose(f);
	if (!read) {
		wipe(line, sizeof line);
		return nullptr;
	}
	line[std::strcspn(line, "\r\n")] = '\0';
	unique_secret password(dup_cstr(line));
	wipe(line, sizeof line);
	return password;
}

bool check(benchmark::State &state, bool ok, const char *what)
{
	if (!ok && !state.error_occurred()) {
		state.SkipWithError(what);
		failed = true;
	}
	return ok;
}

bool run_failed() { return failed; }

benchmark::internal::Benchmark *configure(benchmark::internal::Benchmark *b,
					  benchmark::TimeUnit unit, int batch)
{
	b->UseManualTime()->Unit(unit);
	if (config().smoke)
		b->Iterations(2);
	else if (batch > 1)
		b->MinTime(0.5 / batch); // the usual half second of library time
	return b;
}

} // namespace fedfs::bench
