// SPDX-License-Identifier: MIT
// The files SQLite keeps beside the repository (-wal, -shm, -journal)
// against another local user: in a directory that others may write, sticky
// or not, theirs or ours, a user who plants those files before the open or
// while it runs (and keeps them open, or keeps a second name of them) could
// read the bind password or change the settings; such a directory is
// refused.  In the repository's own private directory, a side file that is
// not as private as the repository (another user's, reachable by others,
// with a second name, a link), whether there before the open or put there
// while SQLite opens the database, fails the open before SQLite reads it,
// and the database is closed again.  These tests need root, to act as the
// other users in child processes.
#include <fedfs.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/repository.h"
#include "platform/repository_kept.h"
#include "tests/support/log_capture.h"
#include "tests/support/settings_helpers.h"
#include "tests/support/temp_dir.h"

using namespace fedfs;
using namespace fedfs::test;
using namespace std::chrono_literals;

namespace {

constexpr const char *secret = "root-secret-7d3f0a9c";
// A third local user, for when nobody is the one attacked.
constexpr uid_t third_uid = 4242;

std::string contents(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uid_t nobody_uid() { return getpwnam("nobody")->pw_uid; }

// One byte from one process to another.
class signal_pipe {
public:
	signal_pipe() { EXPECT_EQ(pipe(fds_), 0); }
	~signal_pipe()
	{
		close(fds_[0]);
		close(fds_[1]);
	}
	signal_pipe(const signal_pipe &) = delete;
	signal_pipe &operator=(const signal_pipe &) = delete;

	void send(char c) { (void)!write(fds_[1], &c, 1); }
	// The byte sent, or 0 when none came in time.
	char receive(std::chrono::milliseconds limit)
	{
		struct pollfd p = {fds_[0], POLLIN, 0};
		char c = 0;
		if (poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fds_[0], &c, 1) == 1)
			return c;
		return 0;
	}

private:
	int fds_[2] = {-1, -1};
};

// A child process that runs what, as uid (and the same gid) when given,
// and exits with its result.
class child {
public:
	explicit child(const std::function<int()> &what, std::optional<uid_t> uid = std::nullopt)
	{
		pid_ = fork();
		if (pid_ == 0) {
			bool ok = !uid || (setgroups(0, nullptr) == 0 && setgid(*uid) == 0 &&
					   setuid(*uid) == 0);
			_exit(ok ? what() : 100);
		}
	}
	~child()
	{
		if (pid_ > 0 && status_ < 0) {
			kill(pid_, SIGKILL);
			wait();
		}
	}
	child(const child &) = delete;
	child &operator=(const child &) = delete;

	pid_t pid() const { return pid_; }
	bool running()
	{
		int st;
		if (status_ >= 0 || waitpid(pid_, &st, WNOHANG) != pid_)
			return status_ < 0;
		status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
		return false;
	}
	// The exit status (200 when killed by a signal).
	int wait()
	{
		int st;
		if (status_ < 0 && waitpid(pid_, &st, 0) == pid_)
			status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
		return status_;
	}

private:
	pid_t pid_ = -1;
	int status_ = -1;
};

// Whether process pid has path open.
bool has_open(pid_t pid, const std::string &path)
{
	std::error_code ec;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	for (const auto &fd : std::filesystem::directory_iterator(dir, ec)) {
		std::error_code link_ec;
		if (std::filesystem::read_symlink(fd.path(), link_ec) == path)
			return true;
	}
	return false;
}

// Holds a write lock on the byte SQLite locks first for every read of the
// database (its pending byte), until released: a connection opened
// meanwhile waits in its first read (the busy timeout) before it opens any
// file beside the database.  A test plants its files in that moment,
// after every check of them by name.
class first_read_stopper {
public:
	explicit first_read_stopper(const std::string &db)
		: holder_([this, db] {
			  int fd = open(db.c_str(), O_RDWR);
			  struct flock lock = {};
			  lock.l_type = F_WRLCK;
			  lock.l_whence = SEEK_SET;
			  lock.l_start = 0x40000000;
			  lock.l_len = 1;
			  if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
				  return 1;
			  locked_.send('y');
			  release_.receive(60s);
			  return 0;
		  })
	{
		EXPECT_EQ(locked_.receive(10s), 'y');
	}
	~first_read_stopper() { release(); }
	void release()
	{
		release_.send('y');
		holder_.wait();
	}

private:
	signal_pipe locked_, release_;
	child holder_;
};

// ---- another user who plants files in a directory they may write ----

enum class planted { during_the_open, before_the_open, as_a_second_name };

struct attack {
	const char *name;
	bool nobody_attacked; // else root is
	planted when;
};

// The other user's side: told to plant, creates the -wal (or a second name
// of a file of its own there) and the -shm, keeps them open, and when told
// to read, looks for the secret through its descriptors.  0 when found.
int planter(const std::string &db, planted when, signal_pipe &go, signal_pipe &done,
	    signal_pipe &read_now)
{
	umask(0);
	if (go.receive(30s) != 'y')
		return 3;
	std::string wal = db + "-wal", shm = db + "-shm";
	int w = -1;
	if (when == planted::as_a_second_name) {
		std::string mine = db + ".notes";
		w = open(mine.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
		if (link(mine.c_str(), wal.c_str()) != 0)
			return 4;
	} else {
		w = open(wal.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
	}
	int s = open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
	if (w < 0 || s < 0)
		return 4;
	done.send('y');
	if (read_now.receive(60s) != 'y')
		return 3;
	std::string seen;
	for (int fd : {w, s}) {
		char buffer[65536];
		ssize_t n;
		for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
			seen.append(buffer, static_cast<std::size_t>(n));
	}
	return seen.find(secret) != std::string::npos ? 0 : 1;
}

// The attacked user's side: stores a password.  0 when stored, 1 when
// refused with a message that names a private place instead, 2 otherwise.
int store_password()
{
	log_capture log;
	nsdb_info_t info = {const_cast<char *>("cn=admin"), const_cast<char *>(secret),
			    const_cast<char *>("o=fedfs"), nullptr, nullptr};
	if (fedfs_zorb_update("nsdb.example", 389, &info) == 0)
		return 0;
	for (const log_line &line : log.lines())
		if (line.text.find("may be written by others") != std::string::npos &&
		    line.text.find("~/.local/state/fedfs") != std::string::npos &&
		    line.text.find("/var/lib/fedfs/repository.db") != std::string::npos)
			return 1;
	return 2;
}

class SharedDirectory : public ::testing::TestWithParam<attack> {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, to act as other local users (nobody, "
					"uid "
				     << third_uid << ") in child processes";
		ASSERT_NE(getpwnam("nobody"), nullptr) << "no user nobody";
		platform::close_kept_repository();
	}
};

// The attacked user's repository in a directory of their own that others
// may write, as /tmp is: made while the directory was still private, with
// every connection closed (so that no -wal or -shm is left), then the
// attack.
TEST_P(SharedDirectory, PlantedFilesNeverSeeTheSettings)
{
	const attack &a = GetParam();
	const uid_t attacked = a.nobody_attacked ? nobody_uid() : 0;
	const uid_t attacker = a.nobody_attacked ? third_uid : nobody_uid();
	temp_dir dir;
	std::string db = dir.file("repository.db");
	scoped_env env("FEDFS_REPOSITORY", db);
	ASSERT_EQ(chown(dir.path().c_str(), attacked, attacked), 0);
	child setup(
		[] {
			int rc = fedfs_set_loopback(B_FALSE);
			platform::close_kept_repository();
			return rc;
		},
		attacked);
	ASSERT_EQ(setup.wait(), 0);
	ASSERT_NE(access((db + "-wal").c_str(), F_OK), 0);
	ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);

	signal_pipe go, done, read_now;
	child other([&] { return planter(db, a.when, go, done, read_now); }, attacker);
	std::optional<first_read_stopper> stopper;
	if (a.when == planted::before_the_open) {
		// What an earlier open left when its race was won: SQLite, run
		// by root, gave the planted files to the database's owner.
		go.send('y');
		ASSERT_EQ(done.receive(10s), 'y');
		for (const char *suffix : {"-wal", "-shm"}) {
			ASSERT_EQ(chown((db + suffix).c_str(), attacked, attacked), 0);
			ASSERT_EQ(chmod((db + suffix).c_str(), 0600), 0);
		}
	} else {
		stopper.emplace(db);
	}

	child victim(store_password, attacked);
	if (a.when != planted::before_the_open) {
		// Planted once the database is open, after any check of the
		// names; or not at all when it is refused first.
		auto limit = std::chrono::steady_clock::now() + 20s;
		bool opened = false;
		while (!opened && victim.running() && std::chrono::steady_clock::now() < limit) {
			opened = has_open(victim.pid(), db);
			std::this_thread::sleep_for(1ms);
		}
		go.send(opened ? 'y' : 'n');
		if (opened) {
			EXPECT_EQ(done.receive(10s), 'y');
		}
		stopper->release();
	}
	int stored = victim.wait();
	read_now.send('y');
	EXPECT_NE(other.wait(), 0) << "the other user read the password";
	EXPECT_EQ(stored, 1) << "the password was stored (0) or the refusal did not "
				"name a private place (2)";
}

INSTANTIATE_TEST_SUITE_P(
	RootsAndNobodys, SharedDirectory,
	::testing::Values(attack{"RootPlantedDuring", false, planted::during_the_open},
			  attack{"RootPlantedBefore", false, planted::before_the_open},
			  attack{"RootSecondName", false, planted::as_a_second_name},
			  attack{"NobodyPlantedDuring", true, planted::during_the_open},
			  attack{"NobodySecondName", true, planted::as_a_second_name}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- the repository's own directory, and what is found in it ----

struct fault {
	const char *name;
	// Puts a side file with the fault at path (in the repository's
	// directory, whose other files it may use).
	std::function<void(const std::string &path)> plant;
	const char *text; // in the refusal
};

void make_file(const std::string &path, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, "planted", 7), 7);
	close(fd);
	ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

const fault faults[] = {
	{"another user's",
	 [](const std::string &path) {
		 make_file(path, 0600);
		 ASSERT_EQ(chown(path.c_str(), nobody_uid(), 0), 0);
	 },
	 "belongs to uid"},
	{"readable by others", [](const std::string &path) { make_file(path, 0644); },
	 "group or world access (mode 0644)"},
	{"a second name",
	 [](const std::string &path) {
		 make_file(path + ".other", 0600);
		 ASSERT_EQ(link((path + ".other").c_str(), path.c_str()), 0);
	 },
	 "has 2 names"},
	{"a symbolic link",
	 [](const std::string &path) {
		 make_file(path + ".target", 0600);
		 ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
	 },
	 "is not a regular file"},
};

enum class timing { before_the_open, during_the_open };

class FilesBesideIt : public ::testing::TestWithParam<std::tuple<const char *, timing>> {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, to give a file to another user "
					"(nobody)";
		ASSERT_NE(getpwnam("nobody"), nullptr) << "no user nobody";
		platform::close_kept_repository();
		ASSERT_EQ(fedfs_set_loopback(B_FALSE), 0);
		platform::close_kept_repository();
	}
	void TearDown() override { platform::close_kept_repository(); }

	scoped_repository repo;
};

// A fresh connection, as every kept one is opened, in another thread while
// the side file is planted in this one; then nothing of the database was
// read, written or left open.
TEST_P(FilesBesideIt, AreCheckedAsSQLiteOpensThem)
{
	const auto [suffix, when] = GetParam();
	const std::string side = repo.path() + suffix;
	const std::string db_before = contents(repo.path());
	for (const fault &f : faults) {
		SCOPED_TRACE(f.name);
		std::optional<first_read_stopper> stopper;
		if (when == timing::before_the_open)
			f.plant(side);
		else
			stopper.emplace(repo.path());
		bool opened = true;
		std::string text;
		std::thread opener([&] {
			opened = platform::repository::open().has_value();
			text = platform::last_error_text();
		});
		if (when == timing::during_the_open) {
			auto limit = std::chrono::steady_clock::now() + 20s;
			while (!has_open(getpid(), repo.path()) &&
			       std::chrono::steady_clock::now() < limit)
				std::this_thread::sleep_for(1ms);
			f.plant(side);
			stopper->release();
		}
		opener.join();
		EXPECT_FALSE(opened);
		EXPECT_NE(text.find(side + " beside it"), std::string::npos) << text;
		EXPECT_NE(text.find(f.text), std::string::npos) << text;
		EXPECT_FALSE(has_open(getpid(), repo.path())); // closed again
		EXPECT_EQ(contents(repo.path()), db_before);
		EXPECT_EQ(contents(side), "planted"); // (through a link: its target)
		for (const char *s : {"-wal", "-shm", "-journal"})
			unlink((repo.path() + s).c_str());
		unlink((side + ".other").c_str());
		unlink((side + ".target").c_str());
	}
	// Without them, the repository opens.
	EXPECT_TRUE(platform::repository::open());
}

INSTANTIATE_TEST_SUITE_P(
	EachFile, FilesBesideIt,
	::testing::Combine(::testing::Values("-wal", "-shm", "-journal"),
			   ::testing::Values(timing::before_the_open, timing::during_the_open)),
	[](const auto &info) {
		std::string name = std::get<0>(info.param) + 1;
		return name + (std::get<1>(info.param) == timing::before_the_open ? "Before"
										   : "During");
	});

// A kept connection opened again in a child after a fork checks the files
// beside the repository again.
TEST(KeptConnections, ReopenedAfterAForkCheckTheFilesBesideIt)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs with the other tests of this program, as root";
	scoped_repository repo;
	ASSERT_EQ(fedfs_set_loopback(B_FALSE), 0);
	ASSERT_EQ(fedfs_use_loopback(), 0);
	ASSERT_EQ(chmod((repo.path() + "-wal").c_str(), 0640), 0);
	child reader([] {
		log_capture log;
		bool refused = fedfs_use_loopback() == -1;
		for (const log_line &line : log.lines())
			if (refused && line.text.find("-wal beside it has group or world access") !=
					       std::string::npos)
				return 0;
		return 1;
	});
	EXPECT_EQ(reader.wait(), 0);
	ASSERT_EQ(chmod((repo.path() + "-wal").c_str(), 0600), 0);
	platform::close_kept_repository();
}

} // namespace
