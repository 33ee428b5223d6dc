/* The load queues with real children under a running event loop: a job
 * that runs long holds up nothing else, a newer request waits for the
 * running job and merges, a kill request ends the running child before the
 * next job, failures are retried, the stop kills and bounds, and children
 * die with their daemon. */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "loads.h"

namespace {

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* the job each test queue runs: shell lines built by the test */
std::vector<std::string> g_script;
unsigned g_builds;
std::string g_dir;

int test_build(load_job &job)
{
	g_builds++;
	for (const auto &line : g_script)
		if (!load_cmd_args(job, 0, { "sh", "-c", line }))
			return -1;
	return 0;
}

load_queue g_queue = { "TEST_OBJECT", test_build };

/* runs the loop until pred holds or ms pass */
template <typename Pred>
bool loop_until(Pred pred, int ms)
{
	int64_t end = now_ms() + ms;
	while (!pred()) {
		if (now_ms() >= end)
			return false;
		uloop_run_timeout(20);
	}
	return true;
}

std::string slurp(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return "";
	std::string t;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		t.append(buf, n);
	fclose(f);
	return t;
}

/* running: there and not a zombie waiting for its reaper */
bool alive(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t close = stat.rfind(')');
	return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct Loads : testing::Test {
	void SetUp() override
	{
		uloop_init();
		ulog_open(ULOG_STDIO, LOG_USER, NULL);
		char tmpl[] = "/tmp/loads_test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		g_dir = tmpl;
		restore_set_workdir((g_dir + "/wd").c_str());
		loads_reset();
		load_set_spawn(nullptr);
		g_script.clear();
		g_builds = 0;
	}

	void TearDown() override
	{
		loads_stop();
		loads_reset();
		restore_set_workdir(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(g_dir, ec);
	}

	std::string trace() { return slurp(g_dir + "/trace"); }
	std::string mark(const std::string &word) { return "echo " + word + " >>" + g_dir + "/trace"; }
};

TEST_F(Loads, ALongJobHoldsUpNothingAndARequestMergesBehindIt)
{
	g_script = { mark("start") + "; sleep 1; " + mark("end") };
	int64_t t0 = now_ms();
	load_request(g_queue, LOAD_FILL, false);
	EXPECT_LT(now_ms() - t0, 500) << "the request does not wait for its child";
	ASSERT_TRUE(g_queue.proc.pending);

	/* three requests while it runs: one more job, built when it starts */
	g_script = { mark("second") };
	for (int i = 0; i < 3; i++)
		load_request(g_queue, LOAD_FILL, false);
	EXPECT_EQ(1u, g_builds);
	ASSERT_TRUE(loop_until([] { return load_idle(g_queue); }, 5000));
	EXPECT_EQ("start\nend\nsecond\n", trace());
	EXPECT_EQ(2u, g_builds);
}

TEST_F(Loads, AKillRequestEndsTheRunningChildBeforeTheNextJob)
{
	g_script = { mark("start") + "; sleep 30; " + mark("never") };
	load_request(g_queue, LOAD_FILL, false);
	ASSERT_TRUE(loop_until([this] { return trace() == "start\n"; }, 5000));
	pid_t child = g_queue.proc.pid;

	g_script = { mark("flush") };
	int64_t t0 = now_ms();
	load_request(g_queue, LOAD_FILL, true);
	ASSERT_TRUE(loop_until([] { return load_idle(g_queue); }, 5000));
	EXPECT_LT(now_ms() - t0, 2000);
	EXPECT_EQ("start\nflush\n", trace());
	EXPECT_FALSE(alive(child));
	EXPECT_EQ(0u, g_queue.failures) << "a child we killed is no failure";
}

TEST_F(Loads, AFailedJobIsRetriedWithWhatItPrintedLoggedOnce)
{
	/* fails twice, then works */
	std::string count = g_dir + "/count";
	g_script = { "n=$(cat " + count + " 2>/dev/null || echo 0); echo $((n+1)) >" + count +
		"; [ $n -ge 2 ] || { echo 'table busy' >&2; exit 3; }" };
	testing::internal::CaptureStderr();
	load_request(g_queue, LOAD_FILL, false);
	bool done = loop_until([] { return load_idle(g_queue); }, 8000);
	std::string log = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(done) << log;
	EXPECT_EQ("3\n", slurp(count));
	EXPECT_NE(std::string::npos, log.find("TEST_OBJECT: \"sh -c n=$(cat")) << log;
	EXPECT_NE(std::string::npos, log.find("failed with status 3: table busy; trying again in 1 s"))
		<< log;
	EXPECT_EQ(log.find("trying again"), log.rfind("trying again")) << "logged once: " << log;
	EXPECT_NE(std::string::npos, log.find("TEST_OBJECT: loaded again after 2 failed tries"))
		<< log;
}

/* A step's input is the job's memory on its stdin, from where the job
 * says: a step run again after its owner moved the start reads only the
 * rest. The child has nothing else of the daemon open. */
std::string g_input_out;
int stdin_build(load_job &job)
{
	FILE *f = load_input(job);
	if (!f)
		return -1;
	fputs("one\ntwo\nthree\n", f);
	if (!load_input_close(job, f))
		return -1;
	static const load_hooks again_once = {
		[](load_job &j, const char *) {
			if (j.in_off)
				return LOAD_STEP_FAILED;
			j.in_off = 4; /* past "one\n" */
			return LOAD_STEP_AGAIN;
		},
		nullptr,
	};
	job.hooks = &again_once;
	/* fails the first time: the hook moves the start on */
	std::string line = "cat >>" + g_input_out + "; echo --- >>" + g_input_out +
		"; ls /proc/self/fd | wc -l >>" + g_input_out + "; [ -s " + g_dir + "/again ] || "
		"{ echo x >" + g_dir + "/again; exit 1; }";
	return load_cmd_args(job, LOAD_STDIN, { "sh", "-c", line }) ? 0 : -1;
}

TEST_F(Loads, AStepReadsTheJobsInputOnStdin)
{
	g_input_out = g_dir + "/got";
	load_queue q = { "STDIN_OBJECT", stdin_build };
	load_request(q, LOAD_FILL, false);
	ASSERT_TRUE(loop_until([&] { return load_idle(q); }, 5000));
	std::string got = slurp(g_input_out);
	/* 0, 1, 2 and the one ls opens to read the directory */
	EXPECT_EQ("one\ntwo\nthree\n---\n4\ntwo\nthree\n---\n4\n", got);
	EXPECT_EQ(0u, q.failures);
	loads_reset();
}

/* The first check of the working directory removes the load files that
 * earlier versions named there; nothing else. */
TEST_F(Loads, WorkdirLosesTheLoadFilesOfEarlierVersions)
{
	std::string wd = g_dir + "/wd";
	ASSERT_EQ(0, mkdir(wd.c_str(), 0700));
	for (const char *name : { "load.123.4.rules", "ipset.rules", "iptables.rules", "learned",
			"keep.txt" })
	{
		FILE *f = fopen((wd + "/" + name).c_str(), "w");
		ASSERT_TRUE(f && !fclose(f)) << name;
	}
	ASSERT_EQ(0, symlink((g_dir + "/trace").c_str(), (wd + "/link.rules").c_str()));
	ASSERT_EQ(0, workdir_init());
	std::vector<std::string> left;
	for (const auto &e : std::filesystem::directory_iterator(wd))
		left.push_back(e.path().filename());
	std::sort(left.begin(), left.end());
	EXPECT_EQ((std::vector<std::string>{ "keep.txt", "learned", "link.rules" }), left);
}

int missing_build(load_job &job)
{
	return load_cmd(job, 0, "/nonexistent/tool -x") ? 0 : -1;
}

TEST_F(Loads, AToolThatIsNotThereIsAFailureToo)
{
	static load_queue q = { "MISSING", missing_build };
	testing::internal::CaptureStderr();
	load_request(q, LOAD_FILL, false);
	loop_until([] { return q.retry.pending; }, 3000);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_TRUE(q.retry.pending);
	EXPECT_NE(std::string::npos, log.find("MISSING: \"/nonexistent/tool -x\" failed with status 127"))
		<< log;
}

/* The stop kills the running children and each teardown command ends by
 * the stop's deadline, whatever it waits for. */
TEST_F(Loads, StopKillsAndBoundsTheTeardown)
{
	g_script = { "sleep 30" };
	load_request(g_queue, LOAD_FILL, false);
	ASSERT_TRUE(g_queue.proc.pending);
	pid_t child = g_queue.proc.pid;

	int64_t t0 = now_ms();
	loads_stop();
	EXPECT_FALSE(alive(child));
	load_run_now("sleep 30");
	load_run_now("true");
	int64_t took = now_ms() - t0;
	EXPECT_GE(took, LOAD_STOP_BUDGET_MS - 100);
	EXPECT_LT(took, LOAD_STOP_BUDGET_MS + 1500);
	/* nothing starts once stopped */
	load_request(g_queue, LOAD_FILL, false);
	EXPECT_FALSE(g_queue.proc.pending);
}

/* A child outlives no daemon, even one killed with SIGKILL. */
TEST_F(Loads, ChildrenDieWithTheDaemon)
{
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	pid_t daemon = fork();
	ASSERT_GE(daemon, 0);
	if (daemon == 0) {
		close(fds[0]);
		uloop_init();
		g_script = { "sleep 60" };
		load_request(g_queue, LOAD_FILL, false);
		pid_t child = g_queue.proc.pid;
		if (write(fds[1], &child, sizeof(child)) != sizeof(child))
			_exit(1);
		uloop_run();
		_exit(0);
	}
	close(fds[1]);
	pid_t child = 0;
	ASSERT_EQ((ssize_t)sizeof(child), read(fds[0], &child, sizeof(child)));
	close(fds[0]);
	ASSERT_GT(child, 0);
	EXPECT_TRUE(alive(child));
	kill(daemon, SIGKILL);
	waitpid(daemon, nullptr, 0);
	int64_t end = now_ms() + 3000;
	while (alive(child) && now_ms() < end)
		usleep(20000);
	EXPECT_FALSE(alive(child));
}

}
