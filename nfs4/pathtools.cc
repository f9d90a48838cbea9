// SPDX-License-Identifier: MIT
// Conversions between a text path and the XDR encoding of its pathname4.
#include <fedfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "nfs4/nfs4_xdr.h"
#include "nfs4/pathname.h"
#include "nfs4/xdr_stream.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nfs4 {
namespace {

// What a decode allocated, released in the XDR library's free mode.
struct decoded_pathname4 {
	pathname4 pn{};
	decoded_pathname4() = default;
	decoded_pathname4(const decoded_pathname4 &) = delete;
	decoded_pathname4 &operator=(const decoded_pathname4 &) = delete;
	~decoded_pathname4()
	{
		xdr_free(reinterpret_cast<xdrproc_t>(xdr_pathname4), &pn);
	}
};

int encode_path(const char *path, char **out)
{
	owned_pathname4 pn;
	build_pathname4(path, pn);
	u_long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_pathname4), pn.get());
	// 0 is the XDR library's answer for a pathname4 that does not encode
	// (a component or count over its limit).
	if (size == 0 || size > INT_MAX)
		return 0;
	unique_cstr buffer(calloc_array<char>(size));
	memory_stream stream(buffer.get(), static_cast<u_int>(size), XDR_ENCODE);
	if (!xdr_pathname4(stream.get(), pn.get()))
		return 0;
	*out = buffer.release();
	return static_cast<int>(size);
}

} // namespace

char *xdr_to_path(const char *xdr, int len)
{
	// A decoding stream only reads its buffer.
	memory_stream stream(const_cast<char *>(xdr), static_cast<u_int>(len), XDR_DECODE);
	decoded_pathname4 decoded;
	// The XDR library reports a failed allocation only as a failed
	// decode; errno tells the two apart.
	errno = 0;
	if (!xdr_pathname4(stream.get(), &decoded.pn)) {
		if (errno == ENOMEM)
			throw std::bad_alloc();
		return nullptr;
	}
	std::string text;
	for (u_int i = 0; i < decoded.pn.pathname4_len; i++) {
		// A component without text (empty, or holding a NUL byte) is
		// skipped.
		if (auto component = utf8_text(decoded.pn.pathname4_val[i])) {
			text += '/';
			text += *component;
		}
	}
	return dup_cstr(text);
}

} // namespace fedfs::nfs4

extern "C" {

int path2xdr(const char *path, char **out)
{
	if (out == nullptr)
		return 0;
	// Running out of memory while building the pathname4 is a failure,
	// not the encoding of an empty path.
	return fedfs::at_boundary(0, 0, [&] { return fedfs::nfs4::encode_path(path, out); });
}

char *xdr2path(const char *xdr, int len)
{
	if (xdr == nullptr || len < 0)
		return nullptr;
	return fedfs::at_boundary<char *>(nullptr, nullptr,
					  [&] { return fedfs::nfs4::xdr_to_path(xdr, len); });
}

} // extern "C"
