// SPDX-License-Identifier: MIT
// The settings repository as the command meets it: a failure to use it
// said in the command's words (the library's reason, then what to do:
// root's default file, or FEDFS_REPOSITORY naming a file of one's own),
// and the host under which the library looks up an NSDB's settings.
#pragma once

#include <string>

#include "owned.h"

namespace fedfs::tool {

struct nsdb_target;

// Fails (operation_failed) with why and what to do when the settings
// repository cannot be used, rather than letting its readers fall back to
// the defaults.
void require_repository();

// "the settings repository cannot be used: REASON; WHAT TO DO", for a
// settings call that failed on the repository (reason: the library's).
std::string repository_problem(const std::string &reason);

// The stored settings of host:port, or none: nothing stored (asked without
// the failure a missing record logs), or a record that cannot be read.
owned_info stored_settings(const std::string &host, int port);

// The further settings of host:port (replicas, SASL mechanism, keytab,
// principal): an empty record when none of those are stored, with
// nothing_stored set when no settings at all are (asked without the
// failure a missing record logs).  Settings that cannot be read are an
// operation_failed that says why.
owned_ext_info stored_extension(const std::string &host, int port, bool &nothing_stored);

// The NSDB at host:port speaks TLS from the first byte: its security type
// is tls and either its port is 636 or its stored TLS mode is ldaps.
bool stored_ldaps(const std::string &host, int port, bool tls);

// The host under which the settings of the NSDB are stored for the
// connections the library makes: "localhost" while the loopback flag is
// set.
std::string settings_host(const nsdb_target &nsdb);

} // namespace fedfs::tool
