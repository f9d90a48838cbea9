// SPDX-License-Identifier: MIT
// Synchronous searches and the walk over their entries and attributes, in
// the order the server sent them, shared by the NSDB queries.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

#include <lber.h>
#include <ldap.h>

#include "nsdb/answers_seen.h"
#include "nsdb/ldap_handles.h"

namespace fedfs::nsdb {

// One synchronous search with the session's own time and size limits: no
// timeout and a size limit of -1 make the request carry the session's
// LDAP_OPT_TIMELIMIT and LDAP_OPT_SIZELIMIT (LDAP_NO_LIMIT would override
// the latter), and LDAP_OPT_TIMEOUT bounds the wait.  Whatever result the
// server sent comes back in res, also with a non-zero code
// (sizeLimitExceeded brings the entries that came).  filter may be NULL for
// every entry.  Returns the LDAP result code.
inline int search(LDAP *ld, const char *base, int scope, const char *filter,
		  const char *const *attrs, unique_ldap_message &res)
{
	constexpr int session_size_limit = -1;
	LDAPMessage *raw = nullptr;
	int rc = ldap_search_ext_s(ld, base, scope, filter,
				   const_cast<char **>(attrs), 0, nullptr, nullptr,
				   nullptr, session_size_limit, &raw);
	count_answer(raw);
	res.reset(raw);
	return rc;
}

template <class Fn>
void for_each_entry(LDAP *ld, LDAPMessage *res, Fn &&fn)
{
	for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr;
	     e = ldap_next_entry(ld, e))
		fn(e);
}

// The elements inside one BER element's contents, read in place: each
// one's tag (of any length liblber reads) is passed over and its length
// checked against what is left, so that nothing is read outside the
// contents, whatever the bytes.
class ber_elements {
public:
	explicit ber_elements(const berval &content) noexcept
		: at_(reinterpret_cast<const unsigned char *>(content.bv_val)),
		  left_(content.bv_len)
	{
	}

	bool empty() const noexcept { return left_ == 0; }

	// The next element's contents; false when it is malformed.
	bool next(berval &content) noexcept
	{
		if (left_ == 0)
			return false;
		// A tag whose low five bits are all set goes on while its
		// bytes have their high bit set.
		std::size_t tag = 1;
		if ((at_[0] & 0x1f) == 0x1f) {
			while (tag < left_ && tag < sizeof(ber_tag_t) && (at_[tag] & 0x80) != 0)
				++tag;
			if (tag >= left_ || tag >= sizeof(ber_tag_t))
				return false;
			++tag;
		}
		if (tag >= left_)
			return false;
		std::size_t header = tag + 1;
		ber_len_t len = at_[tag];
		if ((len & 0x80) != 0) {
			// The long form: 1 to sizeof(ber_len_t) bytes of length;
			// 0x80 alone is the indefinite form, which LDAP forbids.
			const std::size_t bytes = len & 0x7f;
			if (bytes == 0 || bytes > sizeof(ber_len_t) || left_ - header < bytes)
				return false;
			len = 0;
			for (std::size_t i = 0; i < bytes; ++i)
				len = (len << 8) | at_[header + i];
			header += bytes;
		}
		if (len > left_ - header)
			return false;
		content.bv_val = const_cast<char *>(reinterpret_cast<const char *>(at_ + header));
		content.bv_len = len;
		at_ += header + len;
		left_ -= header + len;
		return true;
	}

private:
	const unsigned char *at_;
	std::size_t left_;
};

// An entry read in place: the DN and the attributes are decoded as views
// into the message the server sent, so the only allocation is the decoder
// itself.  libldap's own readers (ldap_get_dn, ldap_first_attribute,
// ldap_get_values_len) answer NULL both for a malformed entry and for
// exhausted memory, and only liblber's process-wide error number, which
// every thread writes, tells the two apart; here a failed decode can only
// mean a malformed entry, and the allocation failure has its own code.
// The value lists of an attribute walk, which a caller reading many entries
// may keep from one entry to the next.  The values of an attribute with a
// few of them are kept in place; only more need the vectors, allocated once.
struct attribute_buffers {
	static constexpr std::size_t in_place = 4;
	std::array<berval, in_place> few_values;
	std::array<berval *, in_place + 1> few_pointers;
	std::vector<berval> values;
	std::vector<berval *> pointers;
	berval **list = nullptr; // the NULL-terminated list of the last attribute
};

class entry_reader {
public:
	// Throws std::bad_alloc when the decoder cannot be allocated.
	entry_reader(LDAP *ld, LDAPMessage *entry) : entry_reader(ld, entry, own_) {}

	// Walks the attributes with the caller's buffers.
	entry_reader(LDAP *ld, LDAPMessage *entry, attribute_buffers &buffers)
		: buffers_(buffers)
	{
		BerElement *raw = nullptr;
		int rc = ldap_get_dn_ber(ld, entry, &raw, &dn_);
		cursor_.reset(raw);
		if (rc == LDAP_NO_MEMORY)
			throw std::bad_alloc();
		readable_ = rc == LDAP_SUCCESS && cursor_ != nullptr;
	}
	entry_reader(const entry_reader &) = delete;
	entry_reader &operator=(const entry_reader &) = delete;

	// The DN, or nullopt when the entry cannot be decoded.
	std::optional<std::string_view> dn() const noexcept
	{
		if (!readable_)
			return std::nullopt;
		return std::string_view(dn_.bv_val, dn_.bv_len);
	}

	// Calls fn(name, values) for each attribute in the server's order,
	// values as a NULL-terminated array of views.  A malformed attribute
	// ends the walk.
	template <class Fn>
	void for_each_attribute(Fn &&fn)
	{
		if (!readable_)
			return;
		BerElement *ber = cursor_.get();
		// liblber hands out each attribute in place, its bounds checked;
		// its type and values are read here, without a call per value.
		berval attribute{0, nullptr};
		while (ber_skip_element(ber, &attribute) != LBER_DEFAULT) {
			ber_elements inside(attribute);
			berval type{0, nullptr}, set{0, nullptr};
			if (!inside.next(type) || !inside.next(set) || !read_values(set))
				return;
			fn(std::string_view(type.bv_val, type.bv_len), buffers_.list);
		}
	}

private:
	// The set of values that follows an attribute's type.
	bool read_values(const berval &set)
	{
		attribute_buffers &b = buffers_;
		constexpr std::size_t few = attribute_buffers::in_place;
		std::size_t n = 0;
		ber_elements elements(set);
		while (!elements.empty()) {
			berval v{0, nullptr};
			if (!elements.next(v))
				return false;
			if (n < few) {
				b.few_values[n] = v;
			} else {
				if (n == few)
					b.values.assign(b.few_values.begin(), b.few_values.end());
				b.values.push_back(v);
			}
			++n;
		}
		berval *values = n <= few ? b.few_values.data() : b.values.data();
		berval **pointers = b.few_pointers.data();
		if (n >= b.few_pointers.size()) {
			b.pointers.resize(n + 1);
			pointers = b.pointers.data();
		}
		for (std::size_t i = 0; i < n; ++i)
			pointers[i] = &values[i];
		pointers[n] = nullptr;
		b.list = pointers;
		return true;
	}

	attribute_buffers own_;
	attribute_buffers &buffers_;
	berval dn_{0, nullptr};
	unique_ber_cursor cursor_;
	bool readable_ = false;
};

// Calls fn(name, values) for each attribute of entry, values as the NULL-
// terminated berval array the server sent.  An attribute whose values
// cannot be read ends the walk of the entry.  Throws std::bad_alloc when
// memory runs out on the way.
template <class Fn>
void for_each_attribute(LDAP *ld, LDAPMessage *entry, Fn &&fn)
{
	entry_reader(ld, entry).for_each_attribute(fn);
}

// Attribute names are compared without regard to case, in ASCII whatever
// the process's locale: they are keystrings (RFC 4512).
inline bool same_attribute(std::string_view a, std::string_view b) noexcept
{
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); ++i) {
		const char x = a[i], y = b[i];
		// Bytes that differ are the same letter in two cases when they
		// differ only in the bit of case, and are letters.
		if (x != y && ((x ^ y) != 0x20 || (y | 0x20) < 'a' || (y | 0x20) > 'z'))
			return false;
	}
	return true;
}

// A value's text; a value holding a NUL byte is cut there, as a C string
// would be.
inline std::string value_text(const berval *v)
{
	std::string_view bytes(v->bv_val, v->bv_len);
	return std::string(bytes.substr(0, bytes.find('\0')));
}

} // namespace fedfs::nsdb
