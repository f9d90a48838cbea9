// SPDX-License-Identifier: MIT
// The way to a file whose content the library trusts (the repository, a
// stored CA file or keytab), reached from the root one directory at a time
// without following links and each directory checked on its descriptor:
// every one belongs to root or to the effective user, only they may change
// what its names lead to (others may write it only when it is sticky), and
// the one that holds the file may be written by its owner alone.  Another
// user who could write there could put a file of theirs in its place, or
// beside it.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include "platform/c_handles.h"

namespace fedfs::platform {

// Root or the effective user: who may own what the library trusts.
bool trusted_owner(uid_t uid) noexcept;

// What stopped a walk.
enum class walk_failure {
	refused,      // a directory or link that another user could use
	absent,       // a directory on the way does not exist
	inaccessible, // a directory cannot be opened or made
};

// The file a walk leads to, as its refusals name it: "NOUN PATH is not
// used: ...".
struct trusted_path {
	const char *noun;        // "repository", "CA file", "keytab"
	const std::string &path; // absolute, without empty, "." or ".." parts
	// What another user who may write the holding directory could do
	// ("plant files beside it"), and the advice that ends that refusal.
	const char *holder_threat;
	std::string holder_advice;
	// Receives the text of the failure that ends the walk.
	std::function<void(walk_failure, const std::string &)> report;
};

// The directory that holds p.path; missing directories are made (0700)
// when create is true.  An invalid descriptor after a failure, reported.
unique_fd open_trusted_directory(const trusted_path &p, bool create);

// printf into a string (at most 1023 bytes).
std::string text_of(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace fedfs::platform
