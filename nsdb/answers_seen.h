// SPDX-License-Identifier: MIT
// How many answers the calling thread has had to its searches, from any
// NSDB: a kept session whose read fails while the count stands still died
// before it answered anything (nsdb/kept_sessions.h), and the read may be
// made again on a fresh session.
#pragma once

#include <cstdint>

#include <ldap.h>

namespace fedfs::nsdb {

inline constinit thread_local std::uint64_t answers_seen = 0;

// Counts a search whose result message came back, whatever its code.
inline void count_answer(const LDAPMessage *res) noexcept
{
	if (res != nullptr)
		++answers_seen;
}

} // namespace fedfs::nsdb
