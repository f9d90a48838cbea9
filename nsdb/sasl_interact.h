// SPDX-License-Identifier: MIT
// The SASL side of the NSDB connection: the answers given to the SASL
// library during an interactive bind, and the callback that gives them.
#pragma once

#include <ldap.h>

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

} // namespace fedfs::nsdb
