// SPDX-License-Identifier: MIT
// The files the stored settings name and the library trusts, checked as
// the repository is each time they are stored and each time they are about
// to be used: the CA file, whose certificates decide which servers a TLS
// session believes, and the client keytab, whose keys say who a Kerberos
// bind is.  Whoever could change either could make the library trust a
// server of theirs or bind as a principal of theirs.
#pragma once

#include <string>

namespace fedfs::platform {

enum class trusted_file_kind {
	ca_file, // read by anyone, written by its owner alone
	keytab,  // a secret: also read by its owner alone, else a warning
};

struct trusted_file_check {
	// The file may be used.
	bool usable = false;
	// Not usable since it (or a directory on its way) does not exist.
	bool absent = false;
	// Why not, with what to change; for a usable keytab that others may
	// read, the warning.
	std::string text;
};

// Checks the file at path, an absolute path: every directory on its way as
// trusted_path.h says (the one that holds it written by its owner alone),
// and the file itself a regular file, not a symbolic link, of root or of
// the effective user, that no one else may write.  A keytab that others
// may read is usable, with a warning in text.
trusted_file_check check_trusted_file(const std::string &path, trusted_file_kind kind);

} // namespace fedfs::platform
