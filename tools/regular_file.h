// SPDX-License-Identifier: MIT
// Files the command reads that the user names (a CA file, a password file,
// a list of locations): opened without blocking, so that a FIFO cannot hang
// the command, and read only when they are regular files.
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "descriptor.h"

namespace fedfs::tool {

// Opens path for reading and gives its status in st.  Each failure is a
// usage_error whose text starts with what (the option and the path, as the
// user gave them): "WHAT: <the system's reason>" when it cannot be opened,
// "WHAT: not a regular file".
descriptor open_regular_file(const std::string &path, const std::string &what,
			     struct stat &st);

// A warning on standard error, as ldapsearch gives for its password file,
// when group or others may read or write a file that holds a secret:
// "fedfs: warning: the KIND PATH can be read or written by others (mode
// 0644)NOTE: chmod 600 it".
void warn_if_others_may_read(const struct stat &st, const std::string &kind,
			     const std::string &path, const std::string &note = "");

// Reads from fd into buffer until size bytes came or the file ended,
// reading again after an interrupted read; gives how many came.  A failed
// read is a usage_error "WHAT: <the system's reason>".
std::size_t read_up_to(int fd, char *buffer, std::size_t size, const std::string &what);

} // namespace fedfs::tool
