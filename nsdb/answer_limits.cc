// SPDX-License-Identifier: MIT
#include "nsdb/answer_limits.h"

#include <string_view>

#include <syslog.h>

#include "nsdb/session_limits.h"
#include "platform/log.h"

namespace fedfs::nsdb {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// "32 MiB", "4 MiB", "1 GiB", else the bytes.
std::string bytes_text(long long bytes)
{
	if (bytes >= (1LL << 30) && bytes % (1LL << 30) == 0)
		return std::to_string(bytes >> 30) + " GiB";
	if (bytes >= (1LL << 20) && bytes % (1LL << 20) == 0)
		return std::to_string(bytes >> 20) + " MiB";
	return std::to_string(bytes) + " bytes";
}

} // namespace

operation_deadline operation_deadline::after(const struct timeval *limit) noexcept
{
	operation_deadline d;
	if (limit == nullptr || limit->tv_sec < 0 || limit->tv_usec < 0)
		return d;
	d.length_ = std::chrono::seconds(limit->tv_sec) + microseconds(limit->tv_usec);
	d.at_ = clock::now() + d.length_;
	return d;
}

operation_deadline operation_deadline::of_session(LDAP *ld) noexcept
{
	const struct timeval own = session_operation_limit(ld);
	if (own.tv_sec >= 0 && own.tv_usec >= 0)
		return after(&own);
	const long ms = limits_of_new_session().operation_ms;
	if (ms < 0)
		return {};
	const struct timeval library{static_cast<time_t>(ms / 1000),
				     static_cast<suseconds_t>(ms % 1000 * 1000)};
	return after(&library);
}

struct timeval *operation_deadline::left(struct timeval &buffer) const noexcept
{
	if (!at_)
		return nullptr;
	const clock::duration rest = *at_ - clock::now();
	const long long us = rest.count() <= 0 ? 0 : duration_cast<microseconds>(rest).count();
	buffer.tv_sec = static_cast<time_t>(us / 1000000);
	buffer.tv_usec = static_cast<suseconds_t>(us % 1000000);
	return &buffer;
}

std::string operation_deadline::length_text() const
{
	const long long ms = duration_cast<milliseconds>(length_).count();
	std::string text = std::to_string(ms / 1000);
	if (ms % 1000 != 0) {
		std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
		while (fraction.back() == '0')
			fraction.pop_back();
		text += "." + fraction;
	}
	return text + " s";
}

void answer_budget::refuse(int code, const std::string &what)
{
	code_ = code;
	platform::log_message(LOG_ERR, "%s: the NSDB's answer %s; %s\n", who_, what.c_str(),
			      code == answer_limit_code ? limits_.outcome : "it is not used");
}

bool answer_budget::take_entry(std::size_t bytes)
{
	if (broken())
		return false;
	++entries_;
	bytes_ += static_cast<long long>(bytes);
	if (entries_ > limits_.entries)
		refuse(answer_limit_code, "holds more than " + std::to_string(limits_.entries) +
						  " entries, the limit of " + limits_.operation);
	else if (bytes_ > limits_.bytes)
		refuse(answer_limit_code, "holds more than " + bytes_text(limits_.bytes) +
						  ", the limit of " + limits_.operation);
	return !broken();
}

bool answer_budget::take_values(std::size_t values)
{
	if (broken())
		return false;
	values_ += static_cast<long>(values);
	if (values_ > limits_.values)
		refuse(answer_limit_code, "holds more than " + std::to_string(limits_.values) +
						  " attribute values, the limit of " +
						  limits_.operation);
	return !broken();
}

bool answer_budget::take_page(const berval &cookie, std::uint64_t digest)
{
	if (broken())
		return false;
	const std::string_view now(cookie.bv_val != nullptr ? cookie.bv_val : "", cookie.bv_len);
	if (++pages_ > most_pages)
		refuse(answer_limit_code, "takes more than " + std::to_string(most_pages) +
						  " pages, the limit of one paged search");
	else if (pages_ > 1 && !now.empty() && now == cookie_ && digest == digest_)
		refuse(LDAP_PROTOCOL_ERROR, "brings the same page again with the same paging "
					    "cookie, which would never end");
	cookie_.assign(now);
	digest_ = digest;
	return !broken();
}

void answer_budget::message_too_long()
{
	if (!broken())
		refuse(answer_limit_code, "holds one message of more than " +
						  bytes_text(limits_.bytes) + ", the limit of " +
						  limits_.operation);
}

void answer_budget::time_ran_out()
{
	if (broken())
		return;
	code_ = LDAP_TIMEOUT;
	platform::log_message(LOG_ERR,
			      "%s: the NSDB did not answer in full within %s, the time of the "
			      "whole call (the caller's timeout, else the operation limit); "
			      "nothing of it is used\n",
			      who_, deadline_.length_text().c_str());
}

} // namespace fedfs::nsdb
