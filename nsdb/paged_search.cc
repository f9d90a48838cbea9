// SPDX-License-Identifier: MIT
// Searches page by page with the simple paged results control.
#include "nsdb/paged_search.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <lber.h>

#include "nsdb/ldap_handles.h"
#include "nsdb/ldap_walk.h"
#include "nsdb/referrals.h"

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

} // namespace

bool advertises_paged_results(LDAP *ld)
{
	static constexpr const char *attrs[] = {"supportedControl", nullptr};
	unique_ldap_message res;
	int rc = search(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, res);
	if (rc == LDAP_NO_MEMORY)
		throw std::bad_alloc();
	if (rc != LDAP_SUCCESS)
		return false;
	bool found = false;
	for_each_entry(ld, res.get(), [&](LDAPMessage *entry) {
		for_each_attribute(ld, entry, [&](std::string_view name, berval **values) {
			if (!same_attribute(name, "supportedControl"))
				return;
			for (int i = 0; values[i] != nullptr; ++i)
				if (std::string_view(values[i]->bv_val, values[i]->bv_len) ==
				    paged_results_oid)
					found = true;
		});
	});
	return found;
}

namespace {

int search_in_one_piece(const char *who, LDAP *ld, const char *base, int scope,
			const char *filter, const char *const *attrs,
			const std::function<void(LDAPMessage *)> &on_page)
{
	unique_ldap_message res;
	int rc = search_refusing_referrals(who, ld, base, scope, filter, attrs, res);
	if (res)
		on_page(res.get());
	return rc;
}

} // namespace

int search_in_pages(const char *who, LDAP *ld, const char *base, int scope, const char *filter,
		    const char *const *attrs,
		    const std::function<void(LDAPMessage *)> &on_page)
{
	if (!advertises_paged_results(ld))
		return search_in_one_piece(who, ld, base, scope, filter, attrs, on_page);
	constexpr int session_size_limit = -1;
	(void)ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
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
		LDAPMessage *raw = nullptr;
		rc = ldap_search_ext_s(ld, base, scope, filter, const_cast<char **>(attrs), 0,
				       controls, nullptr, nullptr, session_size_limit, &raw);
		count_answer(raw);
		unique_ldap_message res(raw);
		rc = refuse_referrals(who, ld, rc, res);
		if (rc != LDAP_SUCCESS) {
			if (res)
				on_page(res.get());
			return rc;
		}
		rc = next_cookie(ld, res.get(), cookie, cookie_owner);
		// A first answer without the control is not taken: the search
		// is asked again in one piece.  Later, pages have come already.
		if (rc == no_page_control && first)
			return search_in_one_piece(who, ld, base, scope, filter, attrs, on_page);
		if (rc != LDAP_SUCCESS)
			return rc;
		on_page(res.get());
		if (cookie.bv_len == 0)
			return LDAP_SUCCESS;
	}
}

} // namespace fedfs::nsdb
