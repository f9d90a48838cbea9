// SPDX-License-Identifier: MIT
// Searches page by page with the simple paged results control.
#include "nsdb/paged_search.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <lber.h>

#include "nsdb/bounded_search.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/ldap_walk.h"

namespace fedfs::nsdb {
namespace {

using unique_control = std::unique_ptr<LDAPControl, c_release<ldap_control_free>>;
using unique_controls = std::unique_ptr<LDAPControl *, c_release<ldap_controls_free>>;

void free_berval_text(berval *v) noexcept { ber_memfree(v->bv_val); }
using unique_cookie = std::unique_ptr<berval, c_release<free_berval_text>>;

constexpr std::string_view paged_results_oid = LDAP_CONTROL_PAGEDRESULTS;

// Returned by next_cookie() for a successful page without the control.
constexpr int no_page_control = LDAP_PROTOCOL_ERROR;

// The cookie of a page's result, empty once the server has sent the last
// page.  A server that advertises the control should answer every page
// with it; one without it is no last page: 389 Directory Server answers a
// paged search below a missing base so, with success and no entry (a plain
// search gives noSuchObject), and libldap 2.5 sends a search whose filter
// it failed to copy for want of memory, which the server answers so too.
int next_cookie(LDAP *ld, LDAPMessage *res, berval &cookie, unique_cookie &owner)
{
	LDAPControl **raw = nullptr;
	int rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &raw, 0);
	unique_controls controls(raw);
	if (rc != LDAP_SUCCESS)
		return rc;
	owner.reset();
	cookie = berval{0, nullptr};
	LDAPControl *page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls.get(), nullptr);
	if (page == nullptr)
		return no_page_control;
	ber_int_t estimate = 0;
	rc = ldap_parse_pageresponse_control(ld, page, &estimate, &cookie);
	if (rc != LDAP_SUCCESS)
		return rc;
	if (cookie.bv_val != nullptr)
		owner.reset(&cookie);
	return LDAP_SUCCESS;
}

// The DNs of a page hashed (FNV-1a), so that a page brought again is
// known.
constexpr std::uint64_t page_digest_start = 14695981039346656037ULL;

std::uint64_t page_digest(std::uint64_t digest, std::string_view dn) noexcept
{
	for (unsigned char c : dn)
		digest = (digest ^ c) * 1099511628211ULL;
	return (digest ^ 0xff) * 1099511628211ULL;
}

} // namespace

bool advertises_paged_results(answer_budget &budget, LDAP *ld, attribute_buffers &buffers)
{
	static constexpr const char *attrs[] = {"supportedControl", nullptr};
	bool found = false;
	const int rc = bounded_search(
		budget, ld, {"", LDAP_SCOPE_BASE, "(objectClass=*)", attrs}, buffers,
		[&](entry_reader &reader) {
			reader.for_each_attribute([&](std::string_view name, berval **values) {
				if (!same_attribute(name, "supportedControl"))
					return;
				for (int i = 0; values[i] != nullptr; ++i)
					if (std::string_view(values[i]->bv_val, values[i]->bv_len) ==
					    paged_results_oid)
						found = true;
			});
		},
		[](LDAPMessage *) {});
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	return rc == LDAP_SUCCESS && found;
}

int search_in_pages(answer_budget &budget, LDAP *ld, const char *base, int scope,
		    const char *filter, const char *const *attrs, attribute_buffers &buffers,
		    const std::function<void(entry_reader &)> &on_entry)
{
	const search_request whole{base, scope, filter, attrs};
	long entries = 0;
	std::uint64_t digest = page_digest_start;
	auto counted = [&](entry_reader &reader) {
		++entries;
		if (std::optional<std::string_view> dn = reader.dn())
			digest = page_digest(digest, *dn);
		on_entry(reader);
	};
	auto no_result = [](LDAPMessage *) {};
	if (!advertises_paged_results(budget, ld, buffers)) {
		if (budget.broken())
			return budget.code();
		return bounded_search(budget, ld, whole, buffers, counted, no_result);
	}
	berval cookie{0, nullptr};
	unique_cookie cookie_owner;
	for (bool first = true;; first = false) {
		LDAPControl *raw_control = nullptr;
		int rc = ldap_create_page_control(ld, paged_results_page_size,
						  cookie.bv_len > 0 ? &cookie : nullptr, 0,
						  &raw_control);
		if (rc != LDAP_SUCCESS)
			return rc;
		unique_control control(raw_control);
		LDAPControl *controls[] = {control.get(), nullptr};
		int page = no_page_control;
		const long before = entries;
		digest = page_digest_start;
		rc = bounded_search(budget, ld, {base, scope, filter, attrs, controls}, buffers,
				    counted, [&](LDAPMessage *result) {
					    page = next_cookie(ld, result, cookie, cookie_owner);
				    });
		if (rc != LDAP_SUCCESS)
			return rc;
		// A first answer without the control and without entries is not
		// taken: the search is asked again in one piece.  One with
		// entries was the whole answer, not paged.  Later, pages have
		// come already.
		if (page == no_page_control && first)
			return entries > before ? LDAP_SUCCESS
						: bounded_search(budget, ld, whole, buffers, counted,
								 no_result);
		if (page != LDAP_SUCCESS)
			return page;
		if (!budget.take_page(cookie, digest))
			return budget.code();
		if (cookie.bv_len == 0)
			return LDAP_SUCCESS;
	}
}

} // namespace fedfs::nsdb
