/* Saves written by a child of their own: the loop runs on while a write is
 * stalled, one writer per package, a change during a save is written
 * after it, a failed save is retried, and the stop loses nothing. The
 * "package" here is a file holding the value of a counter, and every write
 * is marked in a journal the children append to. */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loads.h"
#include "save_retry.h"

namespace {

int g_value;          /* the list */
std::string g_dir;
pid_t g_test_pid;
int g_gate[2] = { -1, -1 }; /* a stalled child waits for a byte here */
bool g_stall;         /* children (never the test's process) wait at the gate */
int g_fail;           /* errno of a failing write, 0: writes */

std::string file_text(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	char buf[256];
	ssize_t n;
	while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, (size_t)n);
	if (fd >= 0)
		close(fd);
	return text;
}

void append(const std::string &path, const std::string &line)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	if (write(fd, line.data(), line.size()) < 0)
		perror("journal");
	close(fd);
}

std::string package(void)
{
	return file_text(g_dir + "/package");
}

std::string journal(void)
{
	return file_text(g_dir + "/journal");
}

/* a whole new file renamed over the package, as the support library's
 * writer does */
bool write_package(void)
{
	append(g_dir + "/journal", "begin " + std::to_string(g_value) + "\n");
	if (g_stall && getpid() != g_test_pid) {
		char c;
		while (read(g_gate[0], &c, 1) < 0 && errno == EINTR)
			;
	}
	if (g_fail) {
		append(g_dir + "/journal", "failed\n");
		errno = g_fail;
		return false;
	}
	std::string tmp = g_dir + "/.package.tmp" + std::to_string(getpid());
	append(tmp, std::to_string(g_value));
	bool ok = rename(tmp.c_str(), (g_dir + "/package").c_str()) == 0;
	append(g_dir + "/journal", "end\n");
	return ok;
}

save_state g_save;
void timer_cb(struct uloop_timeout *)
{
	save_start(g_save);
}
struct uloop_timeout g_timer = { .cb = timer_cb };

/* runs the loop until pred() holds or timeout_ms have passed */
template <class Pred>
bool run_until(Pred pred, int timeout_ms)
{
	static Pred *p;
	static bool held;
	p = &pred;
	held = pred();
	struct uloop_timeout poll = {};
	poll.cb = [](struct uloop_timeout *t) {
		if ((held = (*p)()))
			uloop_end();
		else
			uloop_timeout_set(t, 5);
	};
	struct uloop_timeout limit = {};
	limit.cb = [](struct uloop_timeout *) { uloop_end(); };
	if (!held) {
		uloop_timeout_set(&poll, 5);
		uloop_timeout_set(&limit, timeout_ms);
		uloop_run();
		uloop_timeout_cancel(&poll);
		uloop_timeout_cancel(&limit);
	}
	return held;
}

void open_gate(int children)
{
	for (int i = 0; i < children; i++)
		ASSERT_EQ(1, write(g_gate[1], "x", 1));
}

struct Saves : ::testing::Test {
	void SetUp() override
	{
		char dir[] = "/tmp/saves_test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(dir));
		g_dir = dir;
		g_test_pid = getpid();
		ASSERT_EQ(0, pipe2(g_gate, O_CLOEXEC));
		g_value = 0;
		g_stall = false;
		g_fail = 0;
		g_save = {};
		g_save.package = "test_package";
		g_save.write = write_package;
		g_save.timer = &g_timer;
		save_set_fork(nullptr);
		ulog_open(ULOG_STDIO, LOG_USER, NULL);
		uloop_init();
	}
	void TearDown() override
	{
		if (g_save.proc.pending) {
			uloop_process_delete(&g_save.proc);
			kill(g_save.proc.pid, SIGKILL);
			waitpid(g_save.proc.pid, nullptr, 0);
		}
		uloop_timeout_cancel(&g_timer);
		close(g_gate[0]);
		close(g_gate[1]);
		uloop_done();
		std::string rm = "rm -rf " + g_dir;
		if (system(rm.c_str()) != 0)
			ADD_FAILURE() << "cannot remove " << g_dir;
	}
};

TEST_F(Saves, StalledWriteLeavesTheLoopFreeAndWritesTheListOfItsStart)
{
	g_stall = true;
	g_value = 1;
	save_start(g_save);
	ASSERT_TRUE(g_save.proc.pending) << "the write is a child's";
	g_value = 2; /* a change after the start: not in this save */

	static bool ticked;
	ticked = false;
	struct uloop_timeout tick = {};
	tick.cb = [](struct uloop_timeout *) { ticked = true; };
	uloop_timeout_set(&tick, 10);
	EXPECT_TRUE(run_until([] { return ticked; }, 5000)) << "the loop ran meanwhile";
	EXPECT_TRUE(g_save.proc.pending) << "the save still stalled";
	EXPECT_EQ("", package());

	open_gate(1);
	ASSERT_TRUE(run_until([] { return !g_save.proc.pending; }, 5000));
	EXPECT_EQ("1", package());
	EXPECT_EQ(0u, g_save.failures);
	EXPECT_FALSE(g_timer.pending);
}

TEST_F(Saves, ChangeDuringASaveIsWrittenAfterItNeverBesideIt)
{
	g_stall = true;
	g_value = 1;
	save_start(g_save);
	g_value = 2;
	save_start(g_save); /* the change's timer ran out while the child writes */
	EXPECT_TRUE(run_until([] { return journal() == "begin 1\n"; }, 5000)) << journal();
	open_gate(2);
	ASSERT_TRUE(run_until([] { return !g_save.proc.pending && !g_timer.pending &&
		package() == "2"; }, 5000)) << package();
	EXPECT_EQ("begin 1\nend\nbegin 2\nend\n", journal());
}

TEST_F(Saves, FailedWriteIsLoggedOnceAndTriedAgainLater)
{
	g_fail = ENOSPC;
	testing::internal::CaptureStderr();
	save_start(g_save);
	bool ended = run_until([] { return !g_save.proc.pending; }, 5000);
	std::string log = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(ended);
	EXPECT_EQ(1u, g_save.failures);
	EXPECT_TRUE(g_timer.pending) << "the retry";
	EXPECT_NE(std::string::npos, log.find("test_package: cannot save the list (" +
		std::string(strerror(ENOSPC)) + ")")) << log;

	g_fail = 0;
	g_value = 3;
	ASSERT_TRUE(run_until([] { return g_save.failures == 0 && !g_save.proc.pending; },
		5000));
	EXPECT_EQ("3", package());
	EXPECT_FALSE(g_timer.pending);
}

TEST_F(Saves, NoChildIsTriedAgainLikeAFailedWrite)
{
	save_set_fork([](bool (*)(void), int *) -> pid_t {
		errno = EAGAIN;
		return -1;
	});
	save_start(g_save);
	EXPECT_EQ(1u, g_save.failures);
	EXPECT_TRUE(g_timer.pending);
	EXPECT_EQ("", journal()) << "nothing written in the loop";
}

TEST_F(Saves, StopWaitsForTheRunningSaveThenWritesTheChangeAfterIt)
{
	g_stall = true;
	g_value = 1;
	save_start(g_save);
	ASSERT_TRUE(run_until([] { return journal() == "begin 1\n"; }, 5000));
	g_value = 2;
	uloop_timeout_set(&g_timer, 1000); /* a change waiting for its second */
	/* the child ends while the stop waits for it */
	open_gate(1);
	save_state *const saves[] = { &g_save };
	saves_stop(saves);
	EXPECT_EQ("2", package());
	EXPECT_EQ("begin 1\nend\nbegin 2\nend\n", journal());
	EXPECT_FALSE(g_timer.pending);
	EXPECT_FALSE(g_save.proc.pending);
}

TEST_F(Saves, StopKillsASaveThatOutlastsItsWaitAndWritesThePackageItself)
{
	g_stall = true; /* the gate is never opened */
	g_value = 1;
	save_start(g_save);
	ASSERT_TRUE(run_until([] { return journal() == "begin 1\n"; }, 5000));
	save_state *const saves[] = { &g_save };
	saves_stop(saves, 100);
	EXPECT_EQ("1", package());
	EXPECT_FALSE(g_timer.pending);
	EXPECT_FALSE(g_save.proc.pending);
}

TEST_F(Saves, StopWithNothingOwedWritesNothing)
{
	g_value = 1;
	save_start(g_save);
	ASSERT_TRUE(run_until([] { return !g_save.proc.pending; }, 5000));
	save_state *const saves[] = { &g_save };
	saves_stop(saves);
	EXPECT_EQ("begin 1\nend\n", journal());
}

} // namespace
