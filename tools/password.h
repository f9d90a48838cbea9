// SPDX-License-Identifier: MIT
// Bind passwords: typed on the terminal with echo off (-W) or read from a
// file (-y), the whole of it as the OpenLDAP tools read it.  Never from the command line, never printed;
// the buffer is wiped when it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace fedfs::tool {

// A password in a buffer of fixed size (so nothing is reallocated and left
// behind in the clear), wiped with explicit_bzero on release.
class secret {
public:
	static constexpr size_t capacity = 4096;

	secret();
	secret(secret &&) noexcept = default;
	secret &operator=(secret &&) noexcept = default;

	// Copies text in; a text longer than capacity is refused.
	static secret copy_of(const char *text);

	const char *c_str() const { return buffer_.get(); }
	bool empty() const { return !buffer_ || buffer_[0] == '\0'; }

private:
	struct wipe {
		void operator()(char *p) const noexcept;
	};
	friend struct password_file read_password_file(const std::string &path);
	friend secret prompt_password(const char *prompt);
	std::unique_ptr<char[], wipe> buffer_;
};

struct password_file {
	secret password;
	bool ends_in_newline = false; // worth saying when the bind is refused
};

// The whole content of path, as ldapsearch -y reads it (a newline at the
// end is part of the password).  A missing, unreadable or empty file, one
// holding a NUL byte (the password would end there) or one longer than
// secret::capacity is a usage_error.  A file that others can read or
// write gets a warning on standard error, as ldapsearch gives.
password_file read_password_file(const std::string &path);

// Asks on the controlling terminal with echo off and restores the terminal
// afterwards, also when a signal ends the program meanwhile.  No terminal
// is a usage_error.
secret prompt_password(const char *prompt);

} // namespace fedfs::tool
