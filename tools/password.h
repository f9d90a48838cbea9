// Bind passwords: typed on the terminal with echo off (-W) or read from the
// first line of a file (-y).  Never from the command line, never printed;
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
	friend secret read_password_file(const std::string &path);
	friend secret prompt_password(const char *prompt);
	std::unique_ptr<char[], wipe> buffer_;
};

// The first line of path, without its line end.  A missing or unreadable
// file, or a first line longer than secret::capacity, is a usage_error.
secret read_password_file(const std::string &path);

// Asks on the controlling terminal with echo off and restores the terminal
// afterwards, also when a signal ends the program meanwhile.  No terminal
// is a usage_error.
secret prompt_password(const char *prompt);

} // namespace fedfs::tool
