// SPDX-License-Identifier: MIT
// The baseline of the encoding benchmark: a pathname4 encoded or decoded
// with libtirpc's own array and byte-string routines, as a program would
// write it from the protocol's XDR description.
#pragma once

#include <rpc/xdr.h>

#include "fedfs.h"

namespace fedfs::bench {

bool_t raw_xdr_pathname4(XDR *xdrs, pathname4 *pn);

} // namespace fedfs::bench
