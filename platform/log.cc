// SPDX-License-Identifier: MIT
#include "platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <syslog.h>

namespace fedfs::platform {
namespace {

constinit std::atomic<log_sink> current_sink{nullptr};

} // namespace

void log_message(int priority, const char *format, ...)
{
	char small[512];
	va_list ap;
	va_start(ap, format);
	int n = std::vsnprintf(small, sizeof small, format, ap);
	va_end(ap);
	if (n < 0)
		return;

	const char *text = small;
	std::string large;
	if (static_cast<size_t>(n) >= sizeof small) {
		try {
			large.resize(static_cast<size_t>(n) + 1);
		} catch (...) {
			large.clear();
		}
		if (!large.empty()) {
			va_start(ap, format);
			std::vsnprintf(large.data(), large.size(), format, ap);
			va_end(ap);
			text = large.c_str();
		}
	}

	if (log_sink sink = current_sink.load(); sink != nullptr)
		sink(priority, text);
	else
		syslog(priority, "%s", text);
}

log_sink set_log_sink(log_sink sink) noexcept
{
	return current_sink.exchange(sink);
}

} // namespace fedfs::platform
