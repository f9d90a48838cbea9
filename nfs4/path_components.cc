// SPDX-License-Identifier: MIT
// The split of text paths into pathname4 records, and their release.
#include <fedfs.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "nfs4/pathname.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nfs4 {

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
