/* Shell commands and the clock of the support library. */
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrel.h"

namespace {

struct DoSystem : testing::Test {
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/kestrel_system.XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir = tmpl;
	}
	void TearDown() override
	{
		do_system(("rm -rf '" + dir + "'").c_str());
	}
	std::string read(const std::string &name)
	{
		std::ifstream in(dir + "/" + name);
		std::ostringstream s;
		s << in.rdbuf();
		return s.str();
	}
};

TEST_F(DoSystem, CommandsTakeEffectInCallOrder)
{
	std::string log = dir + "/log";
	for (const char *word : { "one", "two", "three" })
		EXPECT_EQ(0, do_system(("echo " + std::string(word) + " >> \"" + log + "\"").c_str()));
	EXPECT_EQ("one\ntwo\nthree\n", read("log"));
}

TEST_F(DoSystem, RunsShellSyntax)
{
	/* the daemon's lines: semicolons, parentheses, quotes, a background job */
	std::string f = dir + "/f";
	std::string line = "(echo \"a b\" > \"" + f + "\"; echo c >> \"" + f + "\") ; true";
	EXPECT_EQ(0, do_system(line.c_str()));
	EXPECT_EQ("a b\nc\n", read("f"));
}

TEST_F(DoSystem, ReturnsWhenTheShellDoesNotWhenItsBackgroundJobDoes)
{
	/* the job waits on a FIFO until the test opens it: do_system must
	 * have returned first, or the test would hang */
	std::string fifo = dir + "/fifo", done = dir + "/done";
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	std::string line = "(cat \"" + fifo + "\" > \"" + done + "\")&";
	EXPECT_EQ(0, do_system(line.c_str()));
	{
		std::ofstream w(fifo);
		w << "ran\n";
	}
	for (int i = 0; i < 500 && read("done") != "ran\n"; i++)
		usleep(10000);
	EXPECT_EQ("ran\n", read("done"));
}

TEST(DoSystemStatus, ExitStatusOfTheShell)
{
	static const struct { const char *name, *line; int want; } rows[] = {
		{ "success", "true", 0 },
		{ "failure", "false", 1 },
		{ "exit 3", "exit 3", 3 },
		{ "exit 255", "exit 255", 255 },
		{ "unknown command", "/nonexistent/command 2>/dev/null", 127 },
		{ "syntax error", "( 2>/dev/null", 2 },
		{ "killed by a signal", "kill -KILL $$", 128 + SIGKILL },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.want, do_system(r.line));
	}
	EXPECT_EQ(-1, do_system(nullptr));
}

/* Restores a signal's disposition and the mask when the test ends. */
struct signal_guard {
	int sig;
	struct sigaction old;
	sigset_t old_mask;
	explicit signal_guard(int s) : sig(s)
	{
		sigaction(sig, nullptr, &old);
		sigprocmask(SIG_SETMASK, nullptr, &old_mask);
	}
	~signal_guard()
	{
		sigaction(sig, &old, nullptr);
		sigprocmask(SIG_SETMASK, &old_mask, nullptr);
	}
};

TEST(DoSystemChild, IgnoredSignalsAreDefaultAgainInCommands)
{
	/* a shell started with SIGPIPE ignored cannot restore it: pipelines
	 * like "yes | head" would then never end */
	signal_guard g(SIGPIPE);
	signal(SIGPIPE, SIG_IGN);
	EXPECT_EQ(128 + SIGPIPE, do_system("kill -PIPE $$"));
	EXPECT_EQ(0, do_system("yes | head -n 1 > /dev/null"));
}

TEST(DoSystemChild, BlockedSignalsAreUnblockedInCommands)
{
	signal_guard g(SIGTERM);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	EXPECT_EQ(128 + SIGTERM, do_system("kill -TERM $$"));
}

TEST(DoSystemChild, DescriptorsBeyondStderrAreNotInherited)
{
	/* a socket made without CLOEXEC, as a bus connection might be */
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GT(fd, 2);
	std::string line = "test -e /proc/self/fd/" + std::to_string(fd);
	EXPECT_EQ(1, do_system(line.c_str()));
	EXPECT_EQ(0, do_system("test -e /proc/self/fd/2"));
	close(fd);
}

TEST(GetNowTm, IsTheLocalTimeNow)
{
	time_t before = time(nullptr);
	struct tm tm;
	ASSERT_EQ(0, get_now_tm(&tm));
	time_t after = time(nullptr);
	time_t got = mktime(&tm);
	EXPECT_LE(before, got);
	EXPECT_GE(after, got);
	EXPECT_EQ(-1, get_now_tm(nullptr));
}

}
