// Release of the record arrays that NCE discovery and FSN resolution hand
// out.
#include <fedfs.h>

#include <cstdlib>

extern "C" {

void free_nces(int count, struct nce_entry **array)
{
	// NCE discovery can hand out an empty array with a count of 0; it is
	// released like any other so that nothing leaks.
	if (array == nullptr)
		return;
	for (int i = 0; i < count; i++) {
		struct nce_entry *e = array[i];
		if (e == nullptr)
			continue;
		std::free(e->context);
		std::free(e->prefix);
		std::free(e->dn);
		std::free(e);
	}
	std::free(array);
}

void nsdb_free(int count, struct nsdb_entry **array)
{
	if (array == nullptr)
		return;
	for (int i = 0; i < count; i++) {
		struct nsdb_entry *e = array[i];
		if (e == nullptr)
			continue;
		std::free(e->host);
		std::free(e->path);
		std::free(e->fsluuid);
		std::free(e->share);
		std::free(e->annotations);
		std::free(e);
	}
	std::free(array);
}

} // extern "C"
