// SPDX-License-Identifier: MIT
// Attribute lists of new FSN and NFS FSL entries, and the pieces they are
// made of: the NFS URI of a location, a time-based UUID and the values of an
// annotation string.  Everything here works in memory only.
//
// A list is built inside an owning handle whose release is nsdb_free_attrs,
// and every piece is stored into the list the moment it exists, so a list
// that fails half-way is released exactly once, with all it holds.
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <uuid/uuid.h>

#include "fedfs.h"
#include "nsdb/uri_syntax.h"
#include "platform/boundary.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

using unique_attrs = std::unique_ptr<LDAPMod *, c_release<nsdb_free_attrs>>;

using unique_values = std::unique_ptr<char *, c_release<free_string_list>>;

// A NULL-terminated value array of four slots with copies of up to three
// strings, given from the first on without gaps.  Empty for a NULL first.
unique_values char_to_array(const char *first, const char *second = nullptr,
			    const char *third = nullptr)
{
	if (first == nullptr)
		return {};
	unique_values values(calloc_array<char *>(4));
	const char *given[] = {first, second, third};
	for (int i = 0; i < 3 && given[i] != nullptr; ++i)
		values.get()[i] = dup_cstr(given[i]);
	return values;
}

// The pieces of an annotation string, a NULL-terminated array, owned here
// until release() hands them to an attribute list.
class annotation_pieces {
public:
	annotation_pieces() noexcept = default;
	explicit annotation_pieces(char **pieces) noexcept : pieces_(pieces) {}
	annotation_pieces(annotation_pieces &&o) noexcept
		: pieces_(std::exchange(o.pieces_, nullptr)),
		  count_(std::exchange(o.count_, 0))
	{
	}
	annotation_pieces &operator=(annotation_pieces &&o) noexcept
	{
		std::swap(pieces_, o.pieces_);
		std::swap(count_, o.count_);
		return *this;
	}
	~annotation_pieces() { free_strings(count_, pieces_); }

	bool empty() const noexcept { return pieces_ == nullptr; }
	void append(char *piece) noexcept { pieces_[count_++] = piece; }
	char **release() noexcept
	{
		count_ = 0;
		return std::exchange(pieces_, nullptr);
	}

private:
	char **pieces_ = nullptr;
	int count_ = 0;
};

// Splits at every comma: k commas give k + 1 pieces, copied byte for byte,
// empty ones included.  The caller's string is only read.
annotation_pieces split_annotations(const char *annotations)
{
	std::string_view rest(annotations);
	std::size_t commas = 0;
	for (char c : rest)
		commas += c == ',';
	if (commas >= INT_MAX - 1)
		throw std::bad_alloc();

	annotation_pieces pieces(calloc_array<char *>(commas + 2));
	for (;;) {
		std::size_t comma = rest.find(',');
		pieces.append(dup_cstr(rest.substr(0, comma)));
		if (comma == std::string_view::npos)
			return pieces;
		rest.remove_prefix(comma + 1);
	}
}

// A list of the given number of slots: a zero-filled record in every slot
// but the last, which stays NULL.
unique_attrs alloc_attrs(std::size_t slots)
{
	unique_attrs list(calloc_array<LDAPMod *>(slots));
	for (std::size_t i = 0; i + 1 < slots; ++i)
		list.get()[i] = calloc_array<LDAPMod>(1);
	return list;
}

// One attribute of a new entry with up to three string values.
struct attribute {
	const char *type;
	const char *values[3];
};

// Fills the list's records in order, then the annotation record when
// annotations are given.  Every record is an add with string values.
template <std::size_t N>
unique_attrs build_attrs(const attribute (&attributes)[N],
			 const char *annotations)
{
	annotation_pieces pieces;
	if (annotations != nullptr)
		pieces = split_annotations(annotations);

	unique_attrs list = alloc_attrs(N + (pieces.empty() ? 0 : 1) + 1);
	LDAPMod **slot = list.get();
	for (const attribute &a : attributes) {
		LDAPMod *mod = *slot++;
		mod->mod_op = LDAP_MOD_ADD;
		mod->mod_type = dup_cstr(a.type);
		mod->mod_values =
			char_to_array(a.values[0], a.values[1], a.values[2])
				.release();
		if (mod->mod_values == nullptr)
			return {};
	}
	if (!pieces.empty()) {
		LDAPMod *mod = *slot;
		mod->mod_op = LDAP_MOD_ADD;
		mod->mod_type = dup_cstr("fedfsAnnotation");
		mod->mod_values = pieces.release();
	}
	return list;
}

// "scheme://authority//path" with one leading slash of the path dropped:
// everything a URI does not allow in the authority or the path is
// percent-encoded, so the value splits the same for any URI reader.
unique_cstr gen_uri(const char *scheme, const char *host, const char *path)
{
	std::string_view rest(path);
	if (rest.starts_with('/'))
		rest.remove_prefix(1);
	std::string uri = std::string(scheme) + "://" + encode_authority(host) + "//" +
			  encode_path(rest);
	return unique_cstr(dup_cstr(uri));
}

// The NSDB's name is not part of the entry; the exports only require it.
unique_attrs create_fsn(const char *annotations, const char *fsnuuid)
{
	const attribute attributes[] = {
		{"fedfsFsnUuid", {fsnuuid}},
		{"fedfsFsnTTL", {"1800"}},
		{"objectClass", {"fedfsFsn", "top"}},
	};
	return build_attrs(attributes, annotations);
}

unique_attrs create_fsl(const char *serverhost, const char *path,
			const char *annotations, const char *fsnuuid,
			const char *fsluuid)
{
	unique_cstr uri = gen_uri("nfs", serverhost, path);
	const attribute attributes[] = {
		{"fedfsNfsURI", {uri.get()}},
		{"fedfsFslUuid", {fsluuid}},
		{"fedfsFsnUuid", {fsnuuid}},
		{"fedfsNfsClassChange", {"0"}},
		{"fedfsNfsClassFileid", {"1"}},
		{"fedfsNfsClassHandle", {"1"}},
		{"fedfsNfsClassReaddir", {"1"}},
		{"fedfsNfsClassSimul", {"1"}},
		{"fedfsNfsClassWritever", {"1"}},
		{"fedfsNfsCurrency", {"1"}},
		{"fedfsNfsGenFlagGoing", {"FALSE"}},
		{"fedfsNfsGenFlagSplit", {"FALSE"}},
		{"fedfsNfsGenFlagWritable", {"FALSE"}},
		{"fedfsNfsReadOrder", {"1"}},
		{"fedfsNfsReadRank", {"2"}},
		{"fedfsNfsTransFlagRdma", {"FALSE"}},
		{"fedfsNfsValidFor", {"2"}},
		{"fedfsNfsVarSub", {"TRUE"}},
		{"fedfsNfsWriteOrder", {"4"}},
		{"fedfsNfsWriteRank", {"3"}},
		{"objectClass", {"fedfsFSL", "fedfsNFsFsl", "top"}},
	};
	return build_attrs(attributes, annotations);
}

unique_cstr gen_uuid()
{
	uuid_t uuid;
	char text[37];
	uuid_generate_time(uuid);
	uuid_unparse_lower(uuid, text);
	return unique_cstr(dup_cstr(text));
}

} // namespace
} // namespace fedfs::nsdb

extern "C" {

LDAPMod **nsdb_create_fsn(const char *nsdbhost, const char *annotations,
			  const char *fsnuuid)
{
	if (nsdbhost == nullptr || fsnuuid == nullptr)
		return nullptr;
	return fedfs::at_boundary<LDAPMod **>(nullptr, nullptr, [&] {
		return fedfs::nsdb::create_fsn(annotations, fsnuuid).release();
	});
}

LDAPMod **nsdb_create_fsl(const char *nsdbhost, const char *serverhost,
			  const char *path, const char *annotations,
			  const char *fsnuuid, const char *fsluuid)
{
	if (nsdbhost == nullptr || serverhost == nullptr || path == nullptr ||
	    fsnuuid == nullptr || fsluuid == nullptr)
		return nullptr;
	return fedfs::at_boundary<LDAPMod **>(nullptr, nullptr, [&] {
		return fedfs::nsdb::create_fsl(serverhost, path, annotations,
					       fsnuuid, fsluuid)
			.release();
	});
}

void nsdb_free_attrs(LDAPMod **attrs)
{
	if (attrs == nullptr)
		return;
	for (LDAPMod **slot = attrs; *slot != nullptr; ++slot) {
		LDAPMod *mod = *slot;
		std::free(mod->mod_type);
		if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
			if (mod->mod_bvalues != nullptr) {
				for (berval **bv = mod->mod_bvalues; *bv != nullptr;
				     ++bv) {
					std::free((*bv)->bv_val);
					std::free(*bv);
				}
				std::free(mod->mod_bvalues);
			}
		} else if (mod->mod_values != nullptr) {
			fedfs::free_string_list(mod->mod_values);
		}
		std::free(mod);
	}
	std::free(attrs);
}

char *nsdb_gen_uri(const char *scheme, const char *host, const char *path)
{
	if (scheme == nullptr || host == nullptr || path == nullptr)
		return nullptr;
	return fedfs::at_boundary<char *>(nullptr, nullptr, [&] {
		return fedfs::nsdb::gen_uri(scheme, host, path).release();
	});
}

char *nsdb_gen_uuid(void)
{
	return fedfs::at_boundary<char *>(nullptr, nullptr, [] {
		return fedfs::nsdb::gen_uuid().release();
	});
}

} // extern "C"
