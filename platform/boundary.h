// SPDX-License-Identifier: MIT
// The one place where C++ failures become the C results of an exported
// function.  No exception crosses the C boundary: std::bad_alloc becomes the
// function's no-memory result and anything else its general failure; RAII
// has released everything made so far by the time the catch runs.  The
// call runs in a failure_scope (platform/last_failure.h): a call that
// succeeds leaves no last failure behind.
#pragma once

#include <new>
#include <utility>

#include "platform/last_failure.h"

namespace fedfs {

// The tests of success of the families whose failure results are not just
// the two of at_boundary (see the results table of include/fedfs.h).
inline constexpr auto zero_is_success = [](int result) { return result == 0; };
inline constexpr auto positive_is_success = [](int result) { return result > 0; };

template <class R, class Body, class Succeeded>
R at_boundary(R no_memory, R other, Body &&body, Succeeded succeeded) noexcept
{
	platform::failure_scope scope;
	try {
		R result = std::forward<Body>(body)();
		if (succeeded(result))
			scope.succeeded();
		return result;
	} catch (const std::bad_alloc &) {
		scope.out_of_memory();
		return no_memory;
	} catch (...) {
		return other;
	}
}

// For the functions whose every result but the two failures is a success
// (a pointer, a count, 0 against -1).
template <class R, class Body>
R at_boundary(R no_memory, R other, Body &&body) noexcept
{
	return at_boundary(no_memory, other, std::forward<Body>(body),
			   [&](const R &result) { return result != no_memory && result != other; });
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
