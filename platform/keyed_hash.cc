// SPDX-License-Identifier: MIT
#include "platform/keyed_hash.h"

#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace fedfs::platform {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept
{
	return (x << b) | (x >> (64 - b));
}

void sip_round(std::uint64_t v[4]) noexcept
{
	v[0] += v[1];
	v[1] = rotl(v[1], 13);
	v[1] ^= v[0];
	v[0] = rotl(v[0], 32);
	v[2] += v[3];
	v[3] = rotl(v[3], 16);
	v[3] ^= v[2];
	v[0] += v[3];
	v[3] = rotl(v[3], 21);
	v[3] ^= v[0];
	v[2] += v[1];
	v[1] = rotl(v[1], 17);
	v[1] ^= v[2];
	v[2] = rotl(v[2], 32);
}

void start(std::uint64_t v[4], std::uint64_t k0, std::uint64_t k1) noexcept
{
	v[0] = k0 ^ 0x736f6d6570736575ULL;
	v[1] = k1 ^ 0x646f72616e646f6dULL;
	v[2] = k0 ^ 0x6c7967656e657261ULL;
	v[3] = k1 ^ 0x7465646279746573ULL;
}

void compress(std::uint64_t v[4], std::uint64_t m) noexcept
{
	v[3] ^= m;
	sip_round(v);
	sip_round(v);
	v[0] ^= m;
}

std::uint64_t finalize(std::uint64_t v[4], std::uint64_t last, std::uint64_t total) noexcept
{
	compress(v, last | (total << 56));
	v[2] ^= 0xff;
	for (int i = 0; i < 4; ++i)
		sip_round(v);
	return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t little_endian(const unsigned char *p, std::size_t n) noexcept
{
	std::uint64_t w = 0;
	for (std::size_t i = 0; i < n; ++i)
		w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
	return w;
}

// The process's keys: drawn once, on first use (nothing runs at load); a
// child after fork() keeps them, which is what equal digests there need.
constinit pthread_once_t keys_drawn = PTHREAD_ONCE_INIT;
constinit std::uint64_t keys[4] = {};

bool read_random(void *buf, std::size_t n) noexcept
{
	auto *p = static_cast<unsigned char *>(buf);
	while (n > 0) {
		ssize_t got = getrandom(p, n, 0);
		if (got <= 0)
			break;
		p += got;
		n -= static_cast<std::size_t>(got);
	}
	if (n == 0)
		return true;
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	while (n > 0) {
		ssize_t got = read(fd, p, n);
		if (got <= 0)
			break;
		p += got;
		n -= static_cast<std::size_t>(got);
	}
	close(fd);
	return n == 0;
}

void draw_keys() noexcept
{
	if (read_random(keys, sizeof keys))
		return;
	// No source of randomness at all: keys that still tell texts apart
	// within the process, if not from someone who can guess them.
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	keys[0] = static_cast<std::uint64_t>(now.tv_nsec) ^ 0x9e3779b97f4a7c15ULL;
	keys[1] = static_cast<std::uint64_t>(now.tv_sec) * 0xbf58476d1ce4e5b9ULL;
	keys[2] = static_cast<std::uint64_t>(getpid()) ^ reinterpret_cast<std::uintptr_t>(&now);
	keys[3] = keys[0] * 0x94d049bb133111ebULL ^ keys[1];
}

} // namespace

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept
{
	std::uint64_t v[4];
	start(v, k0, k1);
	const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
	std::size_t n = bytes.size();
	for (; n >= 8; p += 8, n -= 8)
		compress(v, little_endian(p, 8));
	return finalize(v, little_endian(p, n), bytes.size());
}

keyed_hasher::keyed_hasher() noexcept
{
	pthread_once(&keys_drawn, draw_keys);
	start(s_[0].v, keys[0], keys[1]);
	start(s_[1].v, keys[2], keys[3]);
}

keyed_hasher::keyed_hasher(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2,
			   std::uint64_t k3) noexcept
{
	start(s_[0].v, k0, k1);
	start(s_[1].v, k2, k3);
}

keyed_hasher::~keyed_hasher() { explicit_bzero(s_.data(), sizeof s_); }

void keyed_hasher::absorb(std::uint64_t word) noexcept
{
	compress(s_[0].v, word);
	compress(s_[1].v, word);
	total_ += 8;
}

void keyed_hasher::add(std::string_view text) noexcept
{
	add(static_cast<std::uint64_t>(text.size()));
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	std::size_t n = text.size();
	for (; n >= 8; p += 8, n -= 8)
		absorb(little_endian(p, 8));
	if (n > 0) {
		std::uint64_t last = little_endian(p, n);
		absorb(last);
		explicit_bzero(&last, sizeof last);
	}
}

void keyed_hasher::add(std::uint64_t number) noexcept { absorb(number); }

digest keyed_hasher::finish() noexcept
{
	return {finalize(s_[0].v, 0, total_), finalize(s_[1].v, 0, total_)};
}

} // namespace fedfs::platform
