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

// Reads from fd into buffer until size bytes came or the file ended,
// reading again after an interrupted read; gives how many came.  A failed
// read is a usage_error "WHAT: <the system's reason>".
std::size_t read_up_to(int fd, char *buffer, std::size_t size, const std::string &what);

} // namespace fedfs::tool
