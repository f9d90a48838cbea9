// SPDX-License-Identifier: MIT
// path2xdr then xdr2path gives the normalised path: its components, each
// after a "/", up to a newline that ends a component.
#include <fedfs.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The normal form, spelt out independently of the library's splitter.
std::string normalised(const std::string &path)
{
	std::string out, current;
	for (char c : path + '/') {
		bool separator = c == '/' || c == '\n';
		if (!separator) {
			current += c;
			continue;
		}
		if (current.empty())
			continue; // an empty run, even one a newline ends
		out += '/' + current;
		current.clear();
		if (c == '\n')
			break;
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// Far below the XDR limits (65536 components, 65536 bytes each).
	if (size > 60000)
		return 0;
	// The text path ends at the first NUL.
	std::string path(reinterpret_cast<const char *>(data), size);
	path = path.c_str();

	char *xdr = nullptr;
	int n = path2xdr(path.c_str(), &xdr);
	if (n <= 0)
		std::abort();
	char *back = xdr2path(xdr, n);
	if (back == nullptr || normalised(path) != back)
		std::abort();
	std::free(back);
	std::free(xdr);
	return 0;
}
