// SPDX-License-Identifier: MIT
#include "nsdb/gssapi_bind.h"

#include <algorithm>
#include <cstring>

#include <sasl/sasl.h>

namespace fedfs::nsdb {
namespace {

struct interaction {
	gss_cred_id_t creds;
	bool handed_over = false;
	int rc = LDAP_SUCCESS;
};

// Hands the credentials to the SASL session, and answers every prompt
// (the authorization identity) with its default: the principal's own.
int interact(LDAP *ld, unsigned, void *defaults, void *prompts)
{
	auto *state = static_cast<interaction *>(defaults);
	if (state->creds != GSS_C_NO_CREDENTIAL && !state->handed_over) {
		state->rc = ldap_set_option(ld, LDAP_OPT_X_SASL_GSS_CREDS, state->creds);
		if (state->rc != LDAP_OPT_SUCCESS)
			return state->rc;
		state->handed_over = true;
	}
	for (auto *p = static_cast<sasl_interact_t *>(prompts); p->id != SASL_CB_LIST_END; ++p) {
		const char *answer = p->defresult != nullptr ? p->defresult : "";
		p->result = answer;
		p->len = static_cast<unsigned>(std::strlen(answer));
	}
	return LDAP_SUCCESS;
}

void set_diagnostic(LDAP *ld, const char *text)
{
	ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, text);
}

} // namespace

int gssapi_bind(LDAP *ld, gss_cred_id_t creds, bool under_tls)
{
	if (!under_tls) {
		ber_len_t min_ssf = 0;
		ldap_get_option(ld, LDAP_OPT_X_SASL_SSF_MIN, &min_ssf);
		min_ssf = std::max<ber_len_t>(min_ssf, 1);
		if (ldap_set_option(ld, LDAP_OPT_X_SASL_SSF_MIN, &min_ssf) != LDAP_OPT_SUCCESS)
			return LDAP_LOCAL_ERROR;
	}
	interaction state{creds};
	int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
					      LDAP_SASL_QUIET, interact, &state);
	if (rc == LDAP_SUCCESS && creds != GSS_C_NO_CREDENTIAL && !state.handed_over) {
		// Bound, but as whatever the default ticket cache held.
		set_diagnostic(ld, "the Kerberos credentials could not be handed to the SASL "
				   "library; the bind is not used");
		return LDAP_LOCAL_ERROR;
	}
	if (rc != LDAP_SUCCESS && state.rc != LDAP_SUCCESS) {
		set_diagnostic(ld, "the SASL library refused the Kerberos credentials");
		return state.rc;
	}
	return rc;
}

} // namespace fedfs::nsdb
