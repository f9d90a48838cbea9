// SPDX-License-Identifier: MIT
#include "nsdb/sasl_interact.h"

#include <cstdio>
#include <cstring>

#include <sasl/sasl.h>

namespace fedfs::nsdb {
namespace {

// "dn: " and the bind DN; throws std::bad_alloc.
unique_cstr make_authorization_text(const char *binddn)
{
	size_t size = std::strlen(binddn) + 5;
	unique_cstr text(calloc_array<char>(size));
	std::snprintf(text.get(), size, "dn: %s", binddn);
	return text;
}

} // namespace

sasl_answers::sasl_answers(bool secure, const char *binddn, const char *bindpw)
{
	if (binddn != nullptr)
		authorization_ = make_authorization_text(binddn);
	char *name = secure ? authorization_.get() : const_cast<char *>(binddn);
	answers_ = {secure ? digest_mech_ : simple_mech_, name, name, const_cast<char *>(bindpw),
		    nullptr};
}

int sasl_bind(LDAP *ld, sasl_answers &answers) noexcept
{
	cb_param_t *a = answers.get();
	return ldap_sasl_interactive_bind_s(ld, nullptr, a->mech, nullptr, nullptr,
					    LDAP_SASL_QUIET, saslcallback, a);
}

int saslcallback(LDAP *ld, unsigned flags, void *defaults, void *interact)
{
	(void)ld;
	(void)flags;
	const auto *answers = static_cast<const cb_param_t *>(defaults);
	const char *answer = nullptr;
	for (auto *in = static_cast<sasl_interact_t *>(interact); in->id != SASL_CB_LIST_END;
	     ++in) {
		switch (in->id) {
		case SASL_CB_USER:
			answer = answers->authzid;
			break;
		case SASL_CB_AUTHNAME:
			answer = answers->authid;
			break;
		case SASL_CB_PASS:
			answer = answers->passwd;
			break;
		case SASL_CB_GETREALM:
			answer = answers->realm;
			break;
		default:
			// An id we do not know gets nothing: the answer of the record
			// before it could be the password.
			answer = nullptr;
			break;
		}
		in->result = answer;
		in->len = answer != nullptr ? static_cast<unsigned>(std::strlen(answer)) : 0;
	}
	return 0;
}

} // namespace fedfs::nsdb
