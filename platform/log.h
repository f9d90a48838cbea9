// SPDX-License-Identifier: MIT
// The system log.  Messages go to syslog(3); a test can install a sink that
// receives each line, priority and text, instead.  Every line is one line
// of printable text: what came from outside (a server's diagnostic, a
// stored value) cannot start another line or an escape sequence
// (platform/printable_text.h), and it ends in one newline when its format
// does (the newlines a diagnostic brings to its end do not add more).
// A failure (LOG_WARNING or worse) is added to the calling thread's last
// failure too (platform/last_failure.h).
#pragma once

namespace fedfs::platform {

using log_sink = void (*)(int priority, const char *text);

// Formats and logs one message at a syslog priority (LOG_ERR, LOG_WARNING).
void log_message(int priority, const char *format, ...)
	__attribute__((format(printf, 2, 3)));

// The same for a failure that the call goes on from (a connection without
// stored settings): logged, but no part of the call's last failure.
void log_passing(int priority, const char *format, ...)
	__attribute__((format(printf, 2, 3)));

// Installs a sink (nullptr restores syslog) and returns the previous one.
log_sink set_log_sink(log_sink sink) noexcept;

} // namespace fedfs::platform
