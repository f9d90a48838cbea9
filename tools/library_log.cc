// SPDX-License-Identifier: MIT
#include "library_log.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace fedfs::tool {
namespace {

constexpr std::string_view log_name = "fedfs";
constinit bool verbose_log = false;

// Lines Cyrus SASL logs each time it loads its plugins (one for a module
// that cannot start in a client), which say nothing about the operation.
bool sasl_start_up_noise(std::string_view line)
{
	return line.starts_with("_sasl_plugin_load failed") ||
	       line.find("_plug_init() failed in sasl_") != std::string_view::npos;
}

} // namespace

void open_library_log(bool verbose)
{
	openlog(log_name.data(), LOG_PERROR, LOG_USER);
	verbose_log = verbose;
}

library_log::library_log()
{
	std::fflush(stderr);
	collected_ = memfd_create("fedfs-log", MFD_CLOEXEC);
	if (collected_ < 0)
		return; // the lines then simply show
	saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
	if (saved_stderr_ < 0 || dup2(collected_, STDERR_FILENO) < 0) {
		if (saved_stderr_ >= 0)
			close(saved_stderr_);
		close(collected_);
		saved_stderr_ = collected_ = -1;
	}
}

library_log::~library_log()
{
	stop();
}

void library_log::stop()
{
	if (collected_ < 0)
		return;
	std::fflush(stderr);
	dup2(saved_stderr_, STDERR_FILENO);
	close(saved_stderr_);

	std::string text;
	char chunk[4096];
	lseek(collected_, 0, SEEK_SET);
	for (ssize_t n; (n = read(collected_, chunk, sizeof chunk)) > 0;)
		text.append(chunk, static_cast<size_t>(n));
	close(collected_);
	saved_stderr_ = collected_ = -1;

	const std::string prefix = std::string(log_name) + ": ";
	std::string other;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(start, end - start);
		start = end + 1;
		if (!line.starts_with(prefix)) {
			other += line + "\n";
			continue;
		}
		lines_.push_back(line.substr(prefix.size()));
		// -v shows the lines, once the call is over.
		if (verbose_log && !sasl_start_up_noise(lines_.back()))
			other += line + "\n";
	}
	if (!other.empty())
		std::fputs(other.c_str(), stderr);
}

std::string library_log::line(std::string_view prefix, bool last) const
{
	const std::string *found = nullptr;
	for (const auto &l : lines_)
		if (l.starts_with(prefix)) {
			found = &l;
			if (!last)
				break;
		}
	return found != nullptr ? *found : std::string();
}

std::string library_log::reason(std::string_view prefix, bool last) const
{
	std::string text = line(prefix, last);
	return text.empty() ? text : ": " + text;
}

} // namespace fedfs::tool
