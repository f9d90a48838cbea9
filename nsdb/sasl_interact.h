// SPDX-License-Identifier: MIT
// The SASL side of the NSDB connection: the answers given to the SASL
// library during an interactive bind, the callback that gives them, and
// the bind itself.
#pragma once

#include <ldap.h>

#include "platform/c_handles.h"

namespace fedfs::nsdb {

// The answers of one SASL bind.  Owns none of the texts it points to.
struct cb_param {
	char *mech;    // the mechanism of the connection mode
	char *authid;  // the SASL name (NULL when no bind DN is in use)
	char *authzid; // the same as authid
	char *passwd;  // the bind password in use (may be NULL)
	char *realm;   // always NULL
};
typedef struct cb_param cb_param_t;

// Walks the sasl_interact_t records in interact up to SASL_CB_LIST_END and
// answers each from defaults (a cb_param): SASL_CB_USER gets authzid,
// SASL_CB_AUTHNAME authid, SASL_CB_PASS passwd, SASL_CB_GETREALM realm; any
// other id gets nothing (NULL, length 0).  Answers are not copied.  Always
// returns 0.
int saslcallback(LDAP *ld, unsigned flags, void *defaults, void *interact);

// The answers of one attempt's SASL bind with the texts they point to: on
// a secured session DIGEST-MD5 as "dn: " and the bind DN, else SIMPLE as
// the bind DN itself.  Points to binddn and bindpw, which must outlive it.
class sasl_answers {
public:
	// Throws std::bad_alloc.
	sasl_answers(bool secure, const char *binddn, const char *bindpw);
	sasl_answers(const sasl_answers &) = delete;
	sasl_answers &operator=(const sasl_answers &) = delete;

	cb_param_t *get() noexcept { return &answers_; }

private:
	unique_cstr authorization_;
	char simple_mech_[7] = "SIMPLE";
	char digest_mech_[11] = "DIGEST-MD5";
	cb_param_t answers_{};
};

// The interactive SASL bind of the session with the answers, quiet.
int sasl_bind(LDAP *ld, sasl_answers &answers) noexcept;

} // namespace fedfs::nsdb
