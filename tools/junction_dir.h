// SPDX-License-Identifier: MIT
// A junction on disk: a directory whose junction data (the library's
// user.TRVKreferral, an XDR fs_locations4) says where its file set lives,
// with the attributes this command keeps beside it: where the locations
// came from (user.fedfs.junction) and, for NFS-Ganesha, its own referral
// attribute (user.fs_location) and mode bits.  Every operation works on the
// directory opened once, without following a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "descriptor.h"

namespace fedfs::tool {

inline constexpr char origin_attribute[] = "user.fedfs.junction";
inline constexpr char ganesha_attribute[] = "user.fs_location";

// What user.fedfs.junction records, as "key=value" lines: the FSN, the NSDB
// it was resolved on (HOST:PORT), the fs_root written, the directory's mode
// before Ganesha's marking and whether the junction is marked for Ganesha.
struct junction_origin {
	std::string fsn;
	std::string nsdb;
	std::string fs_root;
	mode_t mode = 0;
	bool ganesha = false;
};
std::string origin_text(const junction_origin &origin);
// nullopt when the text is no origin (a key missing, an FSN that is no UUID).
std::optional<junction_origin> parse_origin(std::string_view text);

// Ganesha takes a directory for a referral when its mode has the sticky bit
// and no execute bit: the mode it is given keeps the read and write bits.
inline mode_t ganesha_mode(mode_t mode) { return (mode & 0666) | 01000; }

class junction_dir {
public:
	// The directory path, opened without following a link: a usage_error
	// when it is missing, a link or no directory.
	explicit junction_dir(const std::string &path);

	const std::string &path() const { return path_; }

	// The attribute's value; nullopt when the directory has none.  Other
	// failures are operation_failed.
	std::optional<std::string> attribute(const char *name) const;
	// Sets or replaces it; a file system without user extended attributes
	// is an operation_failed that says so.
	void set_attribute(const char *name, std::string_view value) const;
	// Removes it; one that is not there is fine.
	void remove_attribute(const char *name) const;

	mode_t mode() const;
	void set_mode(mode_t mode) const;

	// The junction data, through the library (fedfs_get_rp_data and
	// fedfs_set_rp_data), checked to be this directory's.
	std::optional<std::vector<char>> data() const;
	void set_data(const std::vector<char> &data) const;
	void remove_data() const;

	std::optional<junction_origin> origin() const;
	// Holds junction data or an origin.
	bool is_junction() const;

	// The open directory and its file system, for a walk below it.
	int fd() const { return fd_.get(); }
	dev_t device() const { return dev_; }

private:
	void check_still_here() const;
	[[noreturn]] void fail(const std::string &what, int error) const;

	std::string path_;
	descriptor fd_;
	dev_t dev_ = 0;
	ino_t ino_ = 0;
};

// The absolute path of a directory: its parent's real path and its own name
// (the name itself is not resolved, so a link there stays a link).
std::string absolute_path(const std::string &path);

// Every junction at or below the directory tree, in path order: directories
// only, not crossing into another file system and not searched inside a
// junction.  Directories that cannot be searched are named in skipped.
std::vector<std::string> junctions_below(const std::string &tree,
					 std::vector<std::string> &skipped);

} // namespace fedfs::tool
