// UTF-8 strings, the split of text paths into pathname4 records, and the XDR
// routines of the NFSv4 location types.
#include <fedfs.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "nfs4/nfs4_xdr.h"
#include "nfs4/pathname.h"
#include "nfs4/xdr_stream.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nfs4 {

void assign_utf8(utf8string &u, std::string_view text)
{
	u.utf8string_len = 0;
	u.utf8string_val = nullptr;
	if (text.empty())
		return;
	if (text.size() > UINT_MAX)
		throw std::bad_alloc(); // its length could not be recorded
	char *bytes = calloc_array<char>(text.size());
	std::memcpy(bytes, text.data(), text.size());
	u.utf8string_val = bytes;
	u.utf8string_len = static_cast<u_int>(text.size());
}

std::optional<std::string_view> utf8_text(const utf8string &u) noexcept
{
	int n = static_cast<int>(u.utf8string_len);
	if (n <= 0 || u.utf8string_val == nullptr)
		return std::nullopt;
	std::string_view text(u.utf8string_val, static_cast<std::size_t>(n));
	if (text.find('\0') != std::string_view::npos)
		return std::nullopt;
	return text;
}

void release_pathname4(pathname4 &pn) noexcept
{
	if (pn.pathname4_val == nullptr)
		return;
	for (u_int i = 0; i < pn.pathname4_len; i++)
		std::free(pn.pathname4_val[i].utf8string_val);
	std::free(pn.pathname4_val);
}

namespace {

// The components of a text path.  "/" and newline separate; an empty run
// yields nothing, and a newline that ends a component ends the path.
std::vector<std::string_view> nfs4_create_components(const char *path)
{
	std::vector<std::string_view> components;
	if (path == nullptr)
		return components;
	const char *run = path;
	for (const char *p = path;; p++) {
		if (*p != '/' && *p != '\n' && *p != '\0')
			continue;
		if (p != run) {
			components.emplace_back(run, static_cast<std::size_t>(p - run));
			if (*p == '\n')
				break;
		}
		if (*p == '\0')
			break;
		run = p + 1;
	}
	return components;
}

} // namespace

void build_pathname4(const char *path, owned_pathname4 &out)
{
	std::vector<std::string_view> components = nfs4_create_components(path);
	pathname4 &pn = *out.get();
	if (components.empty())
		return;
	if (components.size() > INT_MAX)
		throw std::bad_alloc(); // its count could not be returned
	// Zero-filled and counted at once, so a failure part-way releases
	// exactly the components made so far.
	pn.pathname4_val = calloc_array<component4>(components.size());
	pn.pathname4_len = static_cast<u_int>(components.size());
	for (std::size_t i = 0; i < components.size(); i++)
		assign_utf8(pn.pathname4_val[i], components[i]);
}

} // namespace fedfs::nfs4

using namespace fedfs::nfs4;

extern "C" {

bool_t xdr_utf8string(XDR *xdrs, utf8string *objp)
{
	// xdr_bytes allocates the whole length before it reads the bytes.
	if (!count_fits(xdrs, 1))
		return FALSE;
	return xdr_bytes(xdrs, &objp->utf8string_val, &objp->utf8string_len,
			 max_utf8string_bytes);
}

bool_t xdr_component4(XDR *xdrs, component4 *objp)
{
	return xdr_utf8string(xdrs, objp) ? 1 : 0;
}

bool_t xdr_pathname4(XDR *xdrs, pathname4 *objp)
{
	// xdr_array allocates count records before it decodes one; each
	// component takes at least its 4-byte length.
	if (!count_fits(xdrs, 4))
		return 0;
	return xdr_array(xdrs, reinterpret_cast<char **>(&objp->pathname4_val),
			 &objp->pathname4_len, max_pathname4_components,
			 sizeof(component4),
			 reinterpret_cast<xdrproc_t>(xdr_component4)) ? 1 : 0;
}

bool_t xdr_fs_location4(XDR *xdrs, fs_location4 *objp)
{
	if (xdrs->x_op == XDR_DECODE) {
		objp->server.server_val = nullptr;
		objp->rootpath.pathname4_val = nullptr;
	}
	// Each server takes at least its 4-byte length.
	if (!count_fits(xdrs, 4))
		return 0;
	if (!xdr_array(xdrs, reinterpret_cast<char **>(&objp->server.server_val),
		       &objp->server.server_len, ~0u, sizeof(utf8str_cis),
		       reinterpret_cast<xdrproc_t>(xdr_utf8string)))
		return 0;
	return xdr_pathname4(xdrs, &objp->rootpath);
}

bool_t xdr_fs_locations4(XDR *xdrs, fs_locations4 *objp)
{
	if (xdrs->x_op == XDR_DECODE) {
		objp->fs_root.pathname4_len = 0;
		objp->fs_root.pathname4_val = nullptr;
		objp->locations.locations_val = nullptr;
	}
	if (!xdr_pathname4(xdrs, &objp->fs_root))
		return 0;
	// Each location takes at least its server count and its root path's
	// component count.
	if (!count_fits(xdrs, 8))
		return 0;
	return xdr_array(xdrs,
			 reinterpret_cast<char **>(&objp->locations.locations_val),
			 &objp->locations.locations_len, ~0u, sizeof(fs_location4),
			 reinterpret_cast<xdrproc_t>(xdr_fs_location4)) ? 1 : 0;
}

utf8string *str_to_utf8(const char *str, utf8string *u)
{
	if (u == nullptr)
		return nullptr;
	// assign_utf8 empties u before it allocates, so a failure leaves it
	// empty; so does an empty string, which counts as a failure.
	return fedfs::at_boundary<utf8string *>(nullptr, nullptr, [&]() -> utf8string * {
		assign_utf8(*u, str == nullptr ? "" : str);
		return u->utf8string_len == 0 ? nullptr : u;
	});
}

char *utf8_to_str(utf8string *u, uint_t *len, char *buf)
{
	if (u == nullptr)
		return nullptr;
	int n = static_cast<int>(u->utf8string_len);
	if (n <= 0 || u->utf8string_val == nullptr) {
		if (buf != nullptr)
			buf[0] = '\0';
		return nullptr;
	}
	return fedfs::at_boundary<char *>(nullptr, nullptr, [&]() -> char * {
		fedfs::unique_cstr allocated;
		if (buf == nullptr)
			allocated.reset(fedfs::calloc_array<char>(static_cast<std::size_t>(n) + 1));
		char *dest = buf != nullptr ? buf : allocated.get();
		for (int i = 0; i < n; i++) {
			dest[i] = u->utf8string_val[i];
			// A NUL byte has no place in a C string; a buffer keeps
			// what was copied up to it.
			if (dest[i] == '\0')
				return nullptr;
		}
		dest[n] = '\0';
		if (len != nullptr)
			*len = static_cast<uint_t>(n) + 1;
		allocated.release();
		return dest;
	});
}

int make_pathname4(const char *path, pathname4 *pn)
{
	if (pn == nullptr)
		return 0;
	*pn = pathname4{};
	return fedfs::at_boundary(0, 0, [&] {
		owned_pathname4 built;
		build_pathname4(path, built);
		*pn = built.release();
		return static_cast<int>(pn->pathname4_len);
	});
}

void free_pathname4(pathname4 *pn)
{
	if (pn != nullptr)
		release_pathname4(*pn);
}

} // extern "C"
