// SPDX-License-Identifier: MIT
#include "platform/trusted_file.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/trusted_path.h"

namespace fedfs::platform {
namespace {

struct kind_words {
	const char *noun;
	const char *option; // of fedfs settings store
	const char *threat; // what another user who may write it could do
};

kind_words words_of(trusted_file_kind kind) noexcept
{
	if (kind == trusted_file_kind::ca_file)
		return {"CA file", "--cafile", "put a CA of their own in it"};
	return {"keytab", "--keytab", "put keys of their own in it"};
}

unsigned euid() noexcept { return static_cast<unsigned>(::geteuid()); }

// path without empty or "." parts; false for a ".." part, which the walk
// does not take.
bool clean_path(const std::string &path, std::string &clean)
{
	clean.clear();
	std::size_t start = 1;
	while (start <= path.size()) {
		std::size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		const std::string_view part(path.data() + start, end - start);
		start = end + 1;
		if (part == "..")
			return false;
		if (part.empty() || part == ".")
			continue;
		clean += '/';
		clean += part;
	}
	return true;
}

} // namespace

trusted_file_check check_trusted_file(const std::string &path, trusted_file_kind kind)
{
	const kind_words w = words_of(kind);
	trusted_file_check out;
	std::string full;
	if (path.empty() || path.front() != '/' || !clean_path(path, full) || full.empty() ||
	    path.back() == '/') {
		out.text = text_of("%s %s is not used: store it by its absolute path, without "
				   "\"..\" parts (fedfs settings store %s FILE)",
				   w.noun, path.c_str(), w.option);
		return out;
	}
	const std::string leaf = full.substr(full.rfind('/') + 1);
	const trusted_path way{
		w.noun, full, "replace it",
		text_of("move it to a directory that only its owner may write, such as "
			"/etc/fedfs, and store it again from there (fedfs settings store %s "
			"FILE)",
			w.option),
		[&](walk_failure failure, const std::string &text) {
			out.absent = failure == walk_failure::absent;
			out.text = text;
		}};
	unique_fd dir = open_trusted_directory(way, false);
	if (!dir)
		return out;

	struct stat st;
	if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		out.absent = errno == ENOENT;
		out.text = out.absent ? text_of("%s %s does not exist", w.noun, path.c_str())
				      : text_of("%s %s cannot be looked at: %s", w.noun,
						path.c_str(), std::strerror(errno));
		return out;
	}
	const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
	if (S_ISLNK(st.st_mode))
		out.text = text_of("%s %s is not used: it is a symbolic link, which is not "
				   "followed; store the path of the file itself (fedfs settings "
				   "store %s $(realpath %s))",
				   w.noun, path.c_str(), w.option, path.c_str());
	else if (!S_ISREG(st.st_mode))
		out.text = text_of("%s %s is not used: it is not a regular file", w.noun,
				   path.c_str());
	else if (!trusted_owner(st.st_uid))
		out.text = text_of("%s %s is not used: it belongs to uid %u, neither root nor "
				   "this user (uid %u), who could %s; give it to root or to uid "
				   "%u (chown)",
				   w.noun, path.c_str(), static_cast<unsigned>(st.st_uid), euid(),
				   w.threat, euid());
	else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
		out.text = text_of("%s %s is not used: it may be written by group or others "
				   "(mode %04o), who could %s; make it writable by its owner "
				   "only (chmod go-w %s)",
				   w.noun, path.c_str(), mode, w.threat, path.c_str());
	else {
		out.usable = true;
		if (kind == trusted_file_kind::keytab && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
			out.text = text_of("keytab %s can be read by group or others (mode %04o), "
					   "and it holds the principal's keys: chmod 600 it",
					   path.c_str(), mode);
	}
	return out;
}

} // namespace fedfs::platform
