// SPDX-License-Identifier: MIT
// The system log.  Messages go to syslog(3); a test can install a sink that
// receives each line, priority and text, instead.
#pragma once

namespace fedfs::platform {

using log_sink = void (*)(int priority, const char *text);

// Formats and logs one message at a syslog priority (LOG_ERR, LOG_WARNING).
void log_message(int priority, const char *format, ...)
	__attribute__((format(printf, 2, 3)));

// Installs a sink (nullptr restores syslog) and returns the previous one.
log_sink set_log_sink(log_sink sink) noexcept;

} // namespace fedfs::platform
