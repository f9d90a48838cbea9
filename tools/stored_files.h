// SPDX-License-Identifier: MIT
// The files `settings store` stores by name, checked as it stores them: a
// CA file must hold a PEM certificate and no private key; a keytab must be
// readable as the password file of -y must be, and is a secret (a warning
// when others may read it).  Both are stored as absolute paths: a relative
// one would name a file of each process's current directory.
#pragma once

#include <string>

namespace fedfs::tool {

// The absolute path of the CA file, or a usage_error "--cafile PATH: ...".
std::string checked_ca_file(const std::string &path);

// The absolute path of the keytab, or a usage_error "--keytab PATH: ...".
std::string checked_keytab(const std::string &path);

} // namespace fedfs::tool
