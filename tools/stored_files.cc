// SPDX-License-Identifier: MIT
#include "stored_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "regular_file.h"
#include "tool.h"

namespace fedfs::tool {
namespace {

std::string absolute(const std::string &path, const std::string &what)
{
	std::unique_ptr<char, decltype(&std::free)> full(realpath(path.c_str(), nullptr), &std::free);
	if (!full)
		throw usage_error(what + ": " + std::strerror(errno));
	return full.get();
}

} // namespace

std::string checked_ca_file(const std::string &path)
{
	const std::string what = "--cafile " + path;
	struct stat st;
	descriptor file = open_regular_file(path, what, st);
	constexpr off_t largest = 4 << 20;
	if (st.st_size > largest)
		throw usage_error(what + ": larger than 4 MiB, no CA file");
	std::string text(static_cast<size_t>(st.st_size), '\0');
	text.resize(read_up_to(file.get(), text.data(), text.size(), what));
	const bool key = text.find("PRIVATE KEY-----") != std::string::npos;
	explicit_bzero(text.data(), key ? text.size() : 0);
	if (key)
		throw usage_error(what + ": holds a private key; give the CA certificate instead");
	if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
		throw usage_error(what + ": holds no PEM certificate (-----BEGIN CERTIFICATE-----)");
	return absolute(path, what);
}

std::string checked_keytab(const std::string &path)
{
	const std::string what = "--keytab " + path;
	struct stat st;
	// Opened as the password file of -y is: unreadable is refused.
	descriptor file = open_regular_file(path, what, st);
	warn_if_others_may_read(st, "keytab", path, ", and it holds the principal's keys");
	return absolute(path, what);
}

} // namespace fedfs::tool
