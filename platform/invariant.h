// SPDX-License-Identifier: MIT
// Checks of what the caches and locks state in their comments (store
// order, table and list agreement, counts, reader slots empty under a
// write hold, flight reference counts).  Debug and sanitizer builds, and
// the internal library the tests link, check them (FEDFS_CHECK_INVARIANTS)
// and abort with the broken statement on standard error; in a release build
// FEDFS_INVARIANT() evaluates nothing and costs nothing.
#pragma once

#if defined(FEDFS_CHECK_INVARIANTS) && FEDFS_CHECK_INVARIANTS
#define FEDFS_INVARIANTS_CHECKED 1
#define FEDFS_INVARIANT(condition)                                                         \
	((condition) ? static_cast<void>(0)                                               \
		     : ::fedfs::platform::invariant_broken(#condition, __FILE__, __LINE__))
#else
#define FEDFS_INVARIANTS_CHECKED 0
// Not evaluated, but still compiled: a check cannot rot unseen.
#define FEDFS_INVARIANT(condition) static_cast<void>(sizeof(!(condition)))
#endif

namespace fedfs::platform {

inline constexpr bool invariants_checked = FEDFS_INVARIANTS_CHECKED != 0;

// Writes which statement broke where, and aborts.
[[noreturn]] void invariant_broken(const char *statement, const char *file, int line) noexcept;

} // namespace fedfs::platform
