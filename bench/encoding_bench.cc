// SPDX-License-Identifier: MIT
// Benchmark 5: path2xdr and xdr2path, in paths and bytes (of XDR) per
// second, on typical paths of 3 to 8 components and on one of 64.
//
// The baseline is a pathname4 built ahead of time, encoded with libtirpc's
// xdr_array and xdr_bytes (bench/raw_xdr.h) into a buffer allocated ahead
// of time: the XDR work alone, so that the ratio is the cost of the text
// conversion (splitting or joining, the allocations, measuring the size).
// xdr2path also reports the plain decode of the same bytes (with its
// xdr_free) as a second baseline, "decode".
#include <benchmark/benchmark.h>

#include <rpc/xdr.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/paired_timer.h"
#include "fedfs.h"
#include "bench/raw_xdr.h"

namespace fedfs::bench {

namespace {

constexpr int encoding_batch = 64;

const std::vector<std::string> &typical_paths()
{
	static const auto *paths = new std::vector<std::string>{
		"/export/home/alice",
		"/srv/nfs/projects/fedfs",
		"/vol/vol0/users/staff/bob",
		"/export/eng/projects/p000042/src/lib",
		"/data/archive/2024/q3/reports/finance/final",
		"/exports/site-a/cluster-3/scratch/jobs/12345/output/logs",
	};
	return *paths;
}

const std::vector<std::string> &long_paths()
{
	static const auto *paths = [] {
		std::string path;
		for (int i = 0; i < 64; ++i)
			path += "/level" + std::to_string(i);
		return new std::vector<std::string>{path};
	}();
	return *paths;
}

// Each path of a set with what both sides need ready: its pathname4 and
// its XDR bytes.
struct prepared_path {
	std::string text;
	pathname4 pn{};
	char *xdr = nullptr;
	int xdr_len = 0;
};

class prepared_set {
public:
	explicit prepared_set(const std::vector<std::string> &texts)
	{
		for (const std::string &t : texts) {
			prepared_path p;
			p.text = t;
			make_pathname4(t.c_str(), &p.pn);
			p.xdr_len = path2xdr(t.c_str(), &p.xdr);
			paths_.push_back(p);
		}
	}
	~prepared_set()
	{
		for (prepared_path &p : paths_) {
			free_pathname4(&p.pn);
			std::free(p.xdr);
		}
	}
	prepared_set(const prepared_set &) = delete;
	prepared_set &operator=(const prepared_set &) = delete;

	bool ready() const
	{
		for (const prepared_path &p : paths_)
			if (p.pn.pathname4_len == 0 || p.xdr_len <= 0)
				return false;
		return true;
	}
	const std::vector<prepared_path> &paths() const { return paths_; }

private:
	std::vector<prepared_path> paths_;
};

// Walks a set in order, each side with its own cursor, so that both see
// the same sequence of paths.
class cursor {
public:
	explicit cursor(const prepared_set &set) : paths_(set.paths()) {}
	const prepared_path &next() { return paths_[next_++ % paths_.size()]; }

private:
	const std::vector<prepared_path> &paths_;
	std::size_t next_ = 0;
};

// The baseline: an encode of the prebuilt pathname4 into a ready buffer.
bool raw_encode(const prepared_path &p)
{
	static char buffer[4096];
	XDR xdr;
	xdrmem_create(&xdr, buffer, sizeof buffer, XDR_ENCODE);
	pathname4 pn = p.pn;
	const bool ok = raw_xdr_pathname4(&xdr, &pn) != 0;
	xdr_destroy(&xdr);
	benchmark::DoNotOptimize(buffer);
	return ok;
}

bool raw_decode(const prepared_path &p)
{
	XDR xdr;
	xdrmem_create(&xdr, p.xdr, static_cast<u_int>(p.xdr_len), XDR_DECODE);
	pathname4 pn{};
	const bool ok = raw_xdr_pathname4(&xdr, &pn) != 0;
	xdr_free(reinterpret_cast<xdrproc_t>(raw_xdr_pathname4), reinterpret_cast<char *>(&pn));
	xdr_destroy(&xdr);
	return ok;
}

void path_to_xdr(benchmark::State &state, const std::vector<std::string> &texts)
{
	prepared_set set(texts);
	if (!check(state, set.ready(), "the paths cannot be prepared"))
		return;
	cursor library_paths(set), raw_paths(set);
	paired_timer<> timer(state, encoding_batch);
	std::int64_t calls = 0, bytes = 0, failures = 0;
	for (auto _ : state) {
		timer.round(
			[&] {
				const prepared_path &p = library_paths.next();
				char *out = nullptr;
				const int n = path2xdr(p.text.c_str(), &out);
				failures += n != p.xdr_len;
				bytes += n;
				++calls;
				std::free(out);
			},
			[&] { failures += !raw_encode(raw_paths.next()); });
		check(state, failures == 0, "an encode failed");
	}
	timer.processed(calls, bytes);
	timer.finish();
}

void xdr_to_path(benchmark::State &state, const std::vector<std::string> &texts)
{
	prepared_set set(texts);
	if (!check(state, set.ready(), "the paths cannot be prepared"))
		return;
	cursor library_paths(set), encode_paths(set), decode_paths(set);
	paired_timer<2> timer(state, encoding_batch, {"decode"});
	std::int64_t calls = 0, bytes = 0, failures = 0;
	for (auto _ : state) {
		timer.round(
			[&] {
				const prepared_path &p = library_paths.next();
				char *text = xdr2path(p.xdr, p.xdr_len);
				failures += text == nullptr || p.text != text;
				bytes += p.xdr_len;
				++calls;
				std::free(text);
			},
			[&] { failures += !raw_encode(encode_paths.next()); },
			[&] { failures += !raw_decode(decode_paths.next()); });
		check(state, failures == 0, "a decode failed");
	}
	timer.processed(calls, bytes);
	timer.finish();
}

void register_pair(const char *set_name, const std::vector<std::string> &(*texts)())
{
	const std::string suffix = std::string("/") + set_name;
	configure(benchmark::RegisterBenchmark(
			  ("5_encoding/path2xdr_vs_encode" + suffix).c_str(),
			  [texts](benchmark::State &s) { path_to_xdr(s, texts()); }),
		  benchmark::kNanosecond, encoding_batch);
	configure(benchmark::RegisterBenchmark(
			  ("5_encoding/xdr2path_vs_encode" + suffix).c_str(),
			  [texts](benchmark::State &s) { xdr_to_path(s, texts()); }),
		  benchmark::kNanosecond, encoding_batch);
}

} // namespace

void register_encoding_benchmarks()
{
	register_pair("typical_3_to_8", typical_paths);
	register_pair("64_components", long_paths);
}

} // namespace fedfs::bench
