// SPDX-License-Identifier: MIT
#include "platform/last_failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fedfs.h"
#include "platform/printable_text.h"

namespace fedfs::platform {
namespace {

// Long enough for a connection that went through several servers; an
// account that does not fit ends in "...".
constexpr std::size_t room = 2048;
constexpr char cut_mark[] = "...";

struct account {
	char text[room];
	std::size_t length;
	// Where the failure added last begins (its "; " included), for
	// describe_last_failure.
	std::size_t last_start;
	// Where the innermost scope's account begins.
	std::size_t scope_mark;
	unsigned depth;
	bool full;
};

constinit thread_local account current{};

void truncate_to(std::size_t length) noexcept
{
	current.length = length;
	current.text[length] = '\0';
	current.full = false;
	if (current.last_start > length)
		current.last_start = length;
	if (current.scope_mark > length)
		current.scope_mark = length;
}

// Copies as much of text as fits before the room kept for the cut mark,
// cut at a character (the text is printable UTF-8); false when cut.
bool put(std::string_view text) noexcept
{
	constexpr std::size_t limit = room - sizeof cut_mark;
	std::size_t n = text.size();
	const bool fits = current.length + n <= limit;
	if (!fits) {
		n = limit - current.length;
		while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
			--n;
	}
	std::memcpy(current.text + current.length, text.data(), n);
	current.length += n;
	return fits;
}

// Appends printable text, after a "; " when the account holds some.
void append(const char *text) noexcept
{
	if (current.full)
		return;
	const std::size_t start = current.length;
	if (!(start == 0 || put("; ")) || !put(text)) {
		std::memcpy(current.text + current.length, cut_mark, sizeof cut_mark - 1);
		current.length += sizeof cut_mark - 1;
		current.full = true;
	}
	current.text[current.length] = '\0';
	current.last_start = start;
}

} // namespace

void record_failure(const char *text) noexcept
{
	// Logged outside any exported call's scope (an argument refused
	// before it): that failure alone.
	if (current.depth == 0)
		truncate_to(0);
	append(text);
}

namespace {

// The description in place of what the account holds from start on.
void describe_from(std::size_t start, const char *format, va_list ap) noexcept
{
	char raw[room];
	int n = std::vsnprintf(raw, sizeof raw, format, ap);
	if (n < 0)
		return;
	char printable[room];
	write_printable(raw, printable, sizeof printable);
	if (current.length > start)
		truncate_to(start);
	append(printable);
}

} // namespace

void describe_last_failure(const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	describe_from(current.length > 0 ? current.last_start : 0, format, ap);
	va_end(ap);
}

void describe_call_failure(const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	describe_from(current.depth > 0 ? current.scope_mark : 0, format, ap);
	va_end(ap);
}

const char *last_failure() noexcept
{
	return current.length > 0 ? current.text : nullptr;
}

failure_scope::failure_scope() noexcept
{
	if (current.depth++ == 0)
		truncate_to(0);
	mark_ = current.length;
	outer_mark_ = current.scope_mark;
	current.scope_mark = mark_;
}

failure_scope::~failure_scope()
{
	--current.depth;
	current.scope_mark = outer_mark_ <= current.length ? outer_mark_ : current.length;
}

void failure_scope::succeeded() noexcept
{
	if (current.length != mark_)
		truncate_to(mark_);
}

void failure_scope::out_of_memory() noexcept
{
	if (current.length == mark_)
		append("out of memory");
}

} // namespace fedfs::platform

extern "C" const char *fedfs_last_error(void)
{
	return fedfs::platform::last_failure();
}
