// SPDX-License-Identifier: MIT
// A keyed hash for telling secrets (a bind password, settings that hold
// one) apart without keeping them: SipHash-2-4 under two keys of the
// process, drawn from the kernel on first use, 128 bits in all.  Equal
// texts give equal digests in one process; without its keys a digest says
// nothing of its text, and two texts share one only by a chance of 2^-128.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace fedfs::platform {

struct digest {
	std::uint64_t a = 0;
	std::uint64_t b = 0;
	bool operator==(const digest &) const = default;
};

// SipHash-2-4 of bytes under the 128-bit key (k0, k1), as its authors
// define it; for the test of the known answers.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

// Feeds texts and numbers one after another: a number as one word of eight
// bytes (least significant first), a text as its length and its bytes,
// zero-padded to a whole word, so that ("ab", "c") and ("a", "bc") differ
// and each piece costs whole words.  The bytes fed are not kept: each is
// folded in as it comes.
class keyed_hasher {
public:
	keyed_hasher() noexcept;
	// Under the given keys instead of the process's: for the tests.
	keyed_hasher(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2, std::uint64_t k3) noexcept;
	keyed_hasher(const keyed_hasher &) = delete;
	keyed_hasher &operator=(const keyed_hasher &) = delete;
	~keyed_hasher();

	void add(std::string_view text) noexcept;
	void add(std::uint64_t number) noexcept;
	// The digest of what was fed; the hasher is then spent.
	digest finish() noexcept;

private:
	struct state {
		std::uint64_t v[4];
	};
	void absorb(std::uint64_t word) noexcept;

	std::array<state, 2> s_;
	std::uint64_t total_ = 0; // bytes fed, padding included
};

} // namespace fedfs::platform
