// SPDX-License-Identifier: MIT
// Junction data of real links and of real files with extended attributes,
// read with get_rp_data() and read, written and removed whole by the
// functions for a file server's daemon.
#include <fedfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/xattr.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/temp_dir.h"

namespace {

using fedfs::platform::referral_xattr;

// The junction data with everything up to its terminator, or nullopt.
std::optional<std::string> rp_data(const std::string &path, std::size_t expected_size)
{
	char *data = get_rp_data(path.c_str());
	if (data == nullptr)
		return std::nullopt;
	std::string s(data, expected_size);
	EXPECT_EQ(data[expected_size], '\0') << "terminated after the data";
	std::free(data);
	return s;
}

void make_file(const std::string &path)
{
	std::ofstream(path) << "content";
}

// A directory for test files whose file system keeps user attributes: the
// temporary directory, else one under the build directory.
class junction_dir {
public:
	junction_dir()
	{
		if (allows_user_xattrs(tmp_.path())) {
			path_ = tmp_.path();
			return;
		}
		std::string fallback = std::string(FEDFS_BINARY_DIR) + "/rp-data-XXXXXX";
		if (mkdtemp(fallback.data()) != nullptr) {
			build_dir_ = fallback;
			if (allows_user_xattrs(fallback))
				path_ = fallback;
		}
	}
	~junction_dir()
	{
		if (!build_dir_.empty())
			std::system(("rm -rf '" + build_dir_ + "'").c_str());
	}
	bool usable() const { return !path_.empty(); }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	static bool allows_user_xattrs(const std::string &dir)
	{
		std::string probe = dir + "/probe";
		make_file(probe);
		bool ok = setxattr(probe.c_str(), "user.fedfs-probe", "x", 1, 0) == 0;
		unlink(probe.c_str());
		return ok;
	}

	fedfs::test::temp_dir tmp_;
	std::string build_dir_;
	std::string path_;
};

class Nfs4GetRpData : public testing::Test {
protected:
	void SetUp() override
	{
		if (!dir_.usable())
			GTEST_SKIP() << "no directory here keeps user extended attributes";
	}
	void set_referral(const std::string &path, const std::string &value)
	{
		ASSERT_EQ(setxattr(path.c_str(), referral_xattr, value.data(), value.size(), 0), 0)
			<< std::strerror(errno);
	}
	junction_dir dir_;
};

TEST_F(Nfs4GetRpData, SymbolicLinkTargets)
{
	const struct {
		const char *why;
		std::string target;
		std::string expected;
	} cases[] = {
		{"1024 bytes come whole", std::string(1024, 't'), std::string(1024, 't')},
		{"1025 bytes are cut to 1024", std::string(1024, 't') + "u", std::string(1024, 't')},
		{"a dangling link gives its target", "no/such/file", "no/such/file"},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		std::string link = dir_.file("link" + std::to_string(n++));
		ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
		EXPECT_EQ(rp_data(link, c.expected.size()), c.expected);
	}
}

TEST_F(Nfs4GetRpData, ReferralAttributeOfFilesAndDirectories)
{
	std::string ten("ref\0data\xff!", 10); // every byte, a NUL among them
	std::string file = dir_.file("junction");
	make_file(file);
	set_referral(file, ten);
	EXPECT_EQ(rp_data(file, 10), ten);

	std::string empty = dir_.file("empty");
	make_file(empty);
	set_referral(empty, "");
	EXPECT_EQ(rp_data(empty, 0), "");

	// Larger than a link target may be, and small enough for any file
	// system that keeps attributes beside the inode.
	std::string big(2000, 'b');
	std::string dir = dir_.file("dir");
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	set_referral(dir, big);
	EXPECT_TRUE(rp_data(dir, big.size()) == big);

	// The attribute is the link's target's business, not the link's.
	std::string link = dir_.file("to-junction");
	ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
	EXPECT_EQ(rp_data(link, file.size()), file);
}

TEST_F(Nfs4GetRpData, ExhaustedMemory)
{
	std::string link = dir_.file("link");
	ASSERT_EQ(symlink("target", link.c_str()), 0);
	std::string file = dir_.file("junction");
	make_file(file);
	set_referral(file, "referral");
	for (const std::string &path : {link, file}) {
		SCOPED_TRACE(path);
		fedfs::test::walk_allocation_failures([&] {
			char *data = get_rp_data(path.c_str());
			std::free(data);
			return data != nullptr;
		});
	}
}

TEST_F(Nfs4GetRpData, NothingToRead)
{
	std::string plain = dir_.file("plain");
	make_file(plain);
	ASSERT_EQ(setxattr(plain.c_str(), "user.other", "x", 1, 0), 0);
	EXPECT_EQ(get_rp_data(plain.c_str()), nullptr) << "no referral attribute";
	EXPECT_EQ(get_rp_data(dir_.file("missing").c_str()), nullptr);
	EXPECT_EQ(get_rp_data(nullptr), nullptr);
	// A FIFO without a writer is not waited for.
	std::string fifo = dir_.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EXPECT_EQ(get_rp_data(fifo.c_str()), nullptr);
}

// The whole junction data through fedfs_get_rp_data(), or nullopt.
std::optional<std::string> whole_rp_data(const std::string &path)
{
	size_t len = 12345;
	char *data = fedfs_get_rp_data(path.c_str(), &len);
	if (data == nullptr)
		return std::nullopt;
	std::string s(data, len);
	EXPECT_EQ(data[len], '\0') << "terminated after the data";
	std::free(data);
	return s;
}

TEST_F(Nfs4GetRpData, WholeDataIsWrittenReplacedAndRemoved)
{
	// An XDR fs_locations4 holds NUL bytes: it comes back whole, and the
	// older reader stops at the first NUL.
	const std::string xdr("\0\0\0\1\0\0\0\6export\0\0\0\0\0\1", 21);
	std::string dir = dir_.file("junction");
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(fedfs_set_rp_data(dir.c_str(), xdr.data(), xdr.size()), 0) << std::strerror(errno);
	EXPECT_EQ(whole_rp_data(dir), xdr);
	EXPECT_EQ(rp_data(dir, 0), "");

	// Replaced, not appended; shorter data leaves nothing of the longer.
	ASSERT_EQ(fedfs_set_rp_data(dir.c_str(), "new", 3), 0);
	EXPECT_EQ(whole_rp_data(dir), "new");
	ASSERT_EQ(fedfs_set_rp_data(dir.c_str(), nullptr, 0), 0);
	EXPECT_EQ(whole_rp_data(dir), "");

	std::string file = dir_.file("file");
	make_file(file);
	ASSERT_EQ(fedfs_set_rp_data(file.c_str(), "f", 1), 0);
	EXPECT_EQ(whole_rp_data(file), "f");

	ASSERT_EQ(fedfs_remove_rp_data(dir.c_str()), 0);
	errno = 0;
	EXPECT_EQ(whole_rp_data(dir), std::nullopt);
	EXPECT_EQ(errno, ENODATA);
	EXPECT_EQ(fedfs_remove_rp_data(dir.c_str()), 0) << "removing it again completes it";

	// A link's target comes whole, past the 1024 bytes of get_rp_data().
	std::string long_link = dir_.file("long-link");
	ASSERT_EQ(symlink(std::string(3000, 'l').c_str(), long_link.c_str()), 0);
	EXPECT_EQ(whole_rp_data(long_link), std::string(3000, 'l'));
}

TEST_F(Nfs4GetRpData, WritesRefuseLinksAndWhatIsNoDirectoryOrFile)
{
	std::string target = dir_.file("target");
	ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
	std::string link = dir_.file("link");
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	std::string fifo = dir_.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const struct {
		const char *why;
		const char *path;
		int error;
	} cases[] = {
		{"a symbolic link is not followed", link.c_str(), ELOOP},
		{"a FIFO is not opened", fifo.c_str(), EINVAL},
		{"a missing file", "/nonexistent/junction", ENOENT},
		{"a NULL path", nullptr, EINVAL},
		// procfs keeps no extended attributes at all.
		{"a file system without user attributes", "/proc/driver", ENOTSUP},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		errno = 0;
		EXPECT_EQ(fedfs_set_rp_data(c.path, "x", 1), -1);
		EXPECT_EQ(errno, c.error);
		if (c.error == ENOTSUP)
			continue; // removing from there is refused by its owner first
		errno = 0;
		EXPECT_EQ(fedfs_remove_rp_data(c.path), -1);
		EXPECT_EQ(errno, c.error);
	}
	char buf[8];
	EXPECT_EQ(getxattr(target.c_str(), referral_xattr, buf, sizeof buf), -1)
		<< "nothing reached the link's target";
	errno = 0;
	EXPECT_EQ(fedfs_set_rp_data(target.c_str(), nullptr, 1), -1) << "no data for a length";
	EXPECT_EQ(errno, EINVAL);
	size_t len = 0;
	errno = 0;
	EXPECT_EQ(fedfs_get_rp_data(target.c_str(), nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(fedfs_get_rp_data(fifo.c_str(), &len), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(Nfs4GetRpData, WholeReadsInExhaustedMemory)
{
	std::string link = dir_.file("link");
	ASSERT_EQ(symlink("target", link.c_str()), 0);
	std::string dir = dir_.file("junction");
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(fedfs_set_rp_data(dir.c_str(), "a\0b", 3), 0);
	for (const std::string &path : {link, dir}) {
		SCOPED_TRACE(path);
		fedfs::test::walk_allocation_failures([&] {
			size_t len = 0;
			errno = 0;
			char *data = fedfs_get_rp_data(path.c_str(), &len);
			if (data == nullptr) {
				EXPECT_EQ(errno, ENOMEM);
			}
			std::free(data);
			return data != nullptr;
		});
	}
}

} // namespace
