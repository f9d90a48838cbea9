// SPDX-License-Identifier: MIT
// Owning handles for C resources, and the malloc'ed strings that cross the
// C boundary.  Each alias is one pointer wide: the deleter is stateless.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "platform/alloc_fault.h"

namespace fedfs {

// Turns a C release function into a deleter type; any result is dropped.
template <auto Release>
struct c_release {
	template <class T>
	void operator()(T *p) const noexcept
	{
		if (p != nullptr)
			Release(p);
	}
};

inline void free_bytes(void *p) noexcept { std::free(p); }

// A malloc'ed string, released with free().
using unique_cstr = std::unique_ptr<char, c_release<free_bytes>>;

// A malloc'ed copy of s with its terminator; throws std::bad_alloc.
inline char *dup_cstr(std::string_view s)
{
	auto *p = platform::allocation_fails()
			  ? nullptr
			  : static_cast<char *>(std::malloc(s.size() + 1));
	if (p == nullptr)
		throw std::bad_alloc();
	if (!s.empty())
		std::memcpy(p, s.data(), s.size());
	p[s.size()] = '\0';
	return p;
}

// As dup_cstr() for a possibly NULL C string: NULL stays NULL.
inline char *dup_cstr_or_null(const char *s)
{
	return s == nullptr ? nullptr : dup_cstr(s);
}

// Releases the first count strings of a malloc'ed list of strings (none
// when count <= 0), then the list itself; NULL does nothing.
inline void free_strings(int count, char **list) noexcept
{
	if (list == nullptr)
		return;
	for (int i = 0; i < count; ++i)
		std::free(list[i]);
	std::free(list);
}

// As free_strings() for a list that ends in NULL.
inline void free_string_list(char **list) noexcept
{
	int count = 0;
	while (list != nullptr && list[count] != nullptr)
		++count;
	free_strings(count, list);
}

// zero-filled malloc of n objects of T; throws std::bad_alloc.
template <class T>
T *calloc_array(std::size_t n)
{
	auto *p = platform::allocation_fails()
			  ? nullptr
			  : static_cast<T *>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
	if (p == nullptr)
		throw std::bad_alloc();
	return p;
}

// Wipes a secret before its memory is released.
inline void wipe(void *p, std::size_t n) noexcept
{
	if (p != nullptr && n != 0)
		explicit_bzero(p, n);
}

inline void wipe_cstr(char *s) noexcept
{
	if (s != nullptr)
		explicit_bzero(s, std::strlen(s));
}

inline void free_secret(char *s) noexcept
{
	wipe_cstr(s);
	std::free(s);
}

// A malloc'ed secret (a password), wiped and released with free().
using unique_secret = std::unique_ptr<char, c_release<free_secret>>;

// A file descriptor, closed once.
class unique_fd {
public:
	unique_fd() noexcept = default;
	explicit unique_fd(int fd) noexcept : fd_(fd) {}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		if (this != &o) {
			reset();
			fd_ = std::exchange(o.fd_, -1);
		}
		return *this;
	}
	~unique_fd() { reset(); }

	int get() const noexcept { return fd_; }
	explicit operator bool() const noexcept { return fd_ >= 0; }
	// Hands the descriptor over to the caller, who closes it.
	int release() noexcept { return std::exchange(fd_, -1); }
	void reset() noexcept
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

private:
	int fd_ = -1;
};

} // namespace fedfs
