// SPDX-License-Identifier: MIT
// The one place where C++ failures become the C results of an exported
// function.  No exception crosses the C boundary: std::bad_alloc becomes the
// function's no-memory result and anything else its general failure; RAII
// has released everything made so far by the time the catch runs.
#pragma once

#include <new>
#include <utility>

namespace fedfs {

template <class R, class Body>
R at_boundary(R no_memory, R other, Body &&body) noexcept
{
	try {
		return std::forward<Body>(body)();
	} catch (const std::bad_alloc &) {
		return no_memory;
	} catch (...) {
		return other;
	}
}

// For exported functions without a result.
template <class Body>
void at_boundary_void(Body &&body) noexcept
{
	try {
		std::forward<Body>(body)();
	} catch (...) {
	}
}

} // namespace fedfs
