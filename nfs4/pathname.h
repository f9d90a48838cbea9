// SPDX-License-Identifier: MIT
// Text paths split into owned pathname4 records, for the conversions in this
// directory.  Unlike make_pathname4, these tell a path without components
// from a failure: they throw std::bad_alloc when memory runs out.
#pragma once

#include <fedfs.h>

#include <utility>

#include "nfs4/utf8_text.h"

namespace fedfs::nfs4 {

// Releases the bytes of the first pathname4_len components and the array;
// the record's fields are left as they are.
void release_pathname4(pathname4 &pn) noexcept;

// A pathname4 that owns its components and releases them when it goes.
class owned_pathname4 {
public:
	owned_pathname4() noexcept = default;
	owned_pathname4(const owned_pathname4 &) = delete;
	owned_pathname4 &operator=(const owned_pathname4 &) = delete;
	~owned_pathname4() { release_pathname4(pn_); }

	pathname4 *get() noexcept { return &pn_; }
	// Hands the record over; this object is empty afterwards.
	pathname4 release() noexcept { return std::exchange(pn_, pathname4{}); }

private:
	pathname4 pn_{};
};

// The text path of the XDR pathname4 in len bytes (released with free()),
// or nullptr when the bytes are no valid pathname4.  Throws std::bad_alloc
// when memory runs out, the XDR library's own allocations included.
char *xdr_to_path(const char *xdr, int len);

// Splits a text path (NULL gives no components) into components, stored in
// out, which must be empty.  A component longer than 255 bytes is kept
// whole.  Throws std::bad_alloc.
void build_pathname4(const char *path, owned_pathname4 &out);

} // namespace fedfs::nfs4
