// SPDX-License-Identifier: MIT
// What a failed connection to an NSDB means and what to do next, in the
// command's words: from the LDAP result, what the library said
// (fedfs_last_error), who was binding and the NSDB's stored security.
// Every explanation ends with the next step: the option or stored setting
// to change, or `fedfs nsdb check`, which tells each step.
#pragma once

#include <string>

#include "identity.h"
#include "nsdb_target.h"

namespace fedfs::tool {

struct connect_attempt {
	const nsdb_target &nsdb;
	const std::string &where;       // the NSDB as the output names it
	const bind_identity &identity;  // what the command asked for
	bool tls = false;               // the stored security type says TLS
	std::string cafile;             // the stored CA file, "" for none
	bool kerberos = false;          // a Kerberos bind (-Y, or stored)
};

struct connect_explanation {
	std::string cause;       // what went wrong
	std::string advice;      // what to do
	std::string tls_problem; // the advice again when it was TLS, else ""
	int code;                // the LDAP result to report
	bool refused = false;    // the server refused the bind itself
};

// nsdb check, which is the next step of the others, calls it first: its
// explanations point to no further check.
void advise_within_check();

// rc: the result of nsdb_connect_ext; reason: the library's text.
connect_explanation explain_connect_failure(const connect_attempt &attempt, int rc,
					    const std::string &reason);

} // namespace fedfs::tool
