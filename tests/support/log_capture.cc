// SPDX-License-Identifier: MIT
#include "tests/support/log_capture.h"

#include <mutex>

#include "platform/log.h"

namespace fedfs::test {
namespace {

std::mutex lines_lock;
std::vector<log_line> *captured = nullptr;

void capture_line(int priority, const char *text)
{
	std::lock_guard<std::mutex> guard(lines_lock);
	if (captured != nullptr)
		captured->push_back({priority, text});
}

} // namespace

log_capture::log_capture()
{
	{
		std::lock_guard<std::mutex> guard(lines_lock);
		captured = new std::vector<log_line>;
	}
	platform::set_log_sink(capture_line);
}

log_capture::~log_capture()
{
	platform::set_log_sink(nullptr);
	std::lock_guard<std::mutex> guard(lines_lock);
	delete captured;
	captured = nullptr;
}

std::vector<log_line> log_capture::lines() const
{
	std::lock_guard<std::mutex> guard(lines_lock);
	return *captured;
}

void log_capture::clear()
{
	std::lock_guard<std::mutex> guard(lines_lock);
	std::vector<log_line>().swap(*captured); // their memory too
}

bool log_capture::contains(const std::string &needle) const
{
	std::lock_guard<std::mutex> guard(lines_lock);
	for (const auto &l : *captured)
		if (l.text.find(needle) != std::string::npos)
			return true;
	return false;
}

} // namespace fedfs::test
