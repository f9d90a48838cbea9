// SPDX-License-Identifier: MIT
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include <syslog.h>

#include "platform/last_failure.h"
#include "platform/printable_text.h"

namespace fedfs::platform {
namespace {

constinit std::atomic<log_sink> current_sink{nullptr};

// The formatted text without the newlines that end it (a format's own,
// and the one a server's diagnostic may bring along); *ended is set when
// there were some.
std::string_view without_final_newlines(std::string_view text, bool *ended)
{
	*ended = !text.empty() && text.back() == '\n';
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.remove_suffix(1);
	return text;
}

// The line goes out as the format wrote it: printable, and ending in one
// newline when the format ended in one.  The failure record takes it
// without the newline.
void emit(int priority, bool recorded, std::string_view raw)
{
	bool newline = false;
	raw = without_final_newlines(raw, &newline);
	char small[1024];
	char *line = small;
	std::size_t room = sizeof small - 1; // one byte kept for the newline
	std::string large;
	const std::size_t size = printable_size(raw);
	if (size > room) {
		try {
			large.resize(size + 1);
			line = large.data();
			room = size;
		} catch (...) {
			// Without memory the line is cut, never left raw.
		}
	}
	std::size_t length = write_printable(raw, line, room);

	if (recorded && priority <= LOG_WARNING)
		record_failure(line);
	if (newline) {
		line[length++] = '\n';
		line[length] = '\0';
	}
	if (log_sink sink = current_sink.load(); sink != nullptr)
		sink(priority, line);
	else
		syslog(priority, "%s", line);
}

void vlog(int priority, bool recorded, const char *format, va_list ap)
{
	char small[512];
	va_list again;
	va_copy(again, ap);
	int n = std::vsnprintf(small, sizeof small, format, ap);
	if (n < 0) {
		va_end(again);
		return;
	}
	std::string_view text(small, std::min(static_cast<std::size_t>(n), sizeof small - 1));
	std::string large;
	if (static_cast<std::size_t>(n) >= sizeof small) {
		try {
			large.resize(static_cast<std::size_t>(n) + 1);
			std::vsnprintf(large.data(), large.size(), format, again);
			text = std::string_view(large.data(), static_cast<std::size_t>(n));
		} catch (...) {
			// The first 511 bytes, then.
		}
	}
	va_end(again);
	emit(priority, recorded, text);
}

} // namespace

void log_message(int priority, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vlog(priority, true, format, ap);
	va_end(ap);
}

void log_passing(int priority, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vlog(priority, false, format, ap);
	va_end(ap);
}

log_sink set_log_sink(log_sink sink) noexcept
{
	return current_sink.exchange(sink);
}

} // namespace fedfs::platform
