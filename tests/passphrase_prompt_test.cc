// SPDX-License-Identifier: MIT
// The pass-phrase prompt on a real pseudo-terminal: the prompt text, echo
// off while reading and restored afterwards (also when a signal ends the
// read), and what was typed coming back, through fedfs_zorb_lookup and on
// its own.
#include "platform/passphrase_prompt.h"

#include <fedfs.h>

#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/pty_child.h"
#include "tests/support/temp_dir.h"

using namespace fedfs;
using namespace fedfs::test;

namespace {

bool echo_on(int fd)
{
	struct termios t;
	return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Exit codes of the children, so that a failure says what went wrong.
enum child_result {
	ok = 0,
	echo_off_before = 10,
	no_record,
	wrong_password,
	echo_off_after,
	unexpected_text,
	no_signal,
};

void store_settings(const char *bindpw)
{
	nsdb_info_t info = {const_cast<char *>("cn=admin,dc=example"),
			    const_cast<char *>(bindpw),
			    const_cast<char *>("o=fedfs"), nullptr, nullptr};
	ASSERT_EQ(fedfs_zorb_update("nsdb.example", 389, &info), 0);
}

TEST(PassphrasePrompt, LookupAsksForAnUnsetPasswordWithEchoOff)
{
	for (const char *stored : {"", "\"\""}) {
		SCOPED_TRACE(stored);
		scoped_repository repo;
		store_settings(stored);

		pty_child child([] {
			if (!echo_on(STDIN_FILENO))
				return echo_off_before;
			nsdb_info_t *info = fedfs_zorb_lookup("nsdb.example", 389, 1);
			if (info == nullptr)
				return no_record;
			bool right = info->bindpw != nullptr &&
				     std::strcmp(info->bindpw, "typed s3cret") == 0;
			fedfs_zorb_lookup_free(info);
			if (!right)
				return wrong_password;
			return echo_on(STDIN_FILENO) ? ok : echo_off_after;
		});

		std::string shown =
			child.read_until("Enter password for cn=admin,dc=example:");
		ASSERT_NE(shown.find("Enter password for cn=admin,dc=example:"),
			  std::string::npos)
			<< shown;
		EXPECT_FALSE(echo_on(child.master())) << "echo on while reading";
		child.type("typed s3cret\n");
		std::string after = child.read_until("");
		EXPECT_EQ(after.find("s3cret"), std::string::npos) << after;
		EXPECT_EQ(child.wait(), ok);
	}
}

TEST(PassphrasePrompt, StoredPasswordOrNoPromptFlagAsksNothing)
{
	const struct {
		const char *stored;
		int prompt;
		const char *bindpw; // nullptr: NULL
	} cases[] = {
		{"stored", 1, "stored"},
		{"", 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stored);
		scoped_repository repo;
		store_settings(c.stored);
		pty_child child([&c] {
			nsdb_info_t *info = fedfs_zorb_lookup("nsdb.example", 389,
							      c.prompt);
			if (info == nullptr)
				return no_record;
			bool right = c.bindpw == nullptr
					     ? info->bindpw == nullptr
					     : info->bindpw != nullptr &&
						       std::strcmp(info->bindpw, c.bindpw) == 0;
			fedfs_zorb_lookup_free(info);
			return right ? ok : wrong_password;
		});
		EXPECT_EQ(child.read_until(""), "");
		EXPECT_EQ(child.wait(), ok);
	}
}

TEST(PassphrasePrompt, EmptyLineYieldsNothing)
{
	pty_child child([] {
		unique_secret typed = platform::read_passphrase("Pass:");
		if (typed)
			return unexpected_text;
		return echo_on(STDIN_FILENO) ? ok : echo_off_after;
	});
	child.read_until("Pass:");
	child.type("\n");
	EXPECT_EQ(child.wait(), ok);
}

volatile sig_atomic_t interrupted = 0;
void note_interrupt(int) { interrupted = 1; }

TEST(PassphrasePrompt, InterruptRestoresEchoAndDeliversTheSignal)
{
	pty_child child([] {
		signal(SIGINT, note_interrupt);
		unique_secret typed = platform::read_passphrase("Pass:");
		if (typed)
			return unexpected_text;
		if (!interrupted)
			return no_signal;
		return echo_on(STDIN_FILENO) ? ok : echo_off_after;
	});
	child.read_until("Pass:");
	EXPECT_FALSE(echo_on(child.master()));
	child.type("half\x03"); // ^C: SIGINT from the terminal
	EXPECT_EQ(child.wait(), ok);
}

TEST(PassphrasePrompt, NoControllingTerminalYieldsNothing)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setsid(); // a new session has no controlling terminal
		_exit(platform::read_passphrase("Pass:") ? unexpected_text : ok);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), ok);
}

// A translation of the prompt is text with one place for the DN, never a
// printf format: conversions a bad catalog holds come out as they are.
TEST(PassphrasePrompt, TheDnGoesWhereTheTranslationSaysAndNothingElseIsAFormat)
{
	const struct {
		const char *translation;
		const char *shown;
	} cases[] = {
		{"Enter password for %s:", "Enter password for cn=admin:"},
		{"Passwort f\xc3\xbcr %s eingeben:", "Passwort f\xc3\xbcr cn=admin eingeben:"},
		{"%s %s %n%x:", "cn=admin %s %n%x:"},
		{"100%% %s:", "100% cn=admin:"},
		{"no place for the DN:", "no place for the DN:"},
		{"ends with %", "ends with %"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.translation);
		EXPECT_EQ(platform::fill_prompt(c.translation, "cn=admin"), c.shown);
	}
	// A DN holding conversions is not read as one either.
	EXPECT_EQ(platform::fill_prompt("for %s:", "cn=%s%n"), "for cn=%s%n:");
}

} // namespace
