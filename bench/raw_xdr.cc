// SPDX-License-Identifier: MIT
#include "bench/raw_xdr.h"

namespace fedfs::bench {

namespace {

bool_t raw_xdr_component4(XDR *xdrs, component4 *c)
{
	return xdr_bytes(xdrs, &c->utf8string_val, &c->utf8string_len, ~0u);
}

} // namespace

bool_t raw_xdr_pathname4(XDR *xdrs, pathname4 *pn)
{
	return xdr_array(xdrs, reinterpret_cast<char **>(&pn->pathname4_val),
			 &pn->pathname4_len, ~0u, sizeof(component4),
			 reinterpret_cast<xdrproc_t>(raw_xdr_component4));
}

} // namespace fedfs::bench
