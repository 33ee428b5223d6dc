// libubox stand-in: uloop timeouts, fds, child processes and signals, with
// the behaviour observed on the real library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

// Runs the uloop event loop on real timers, pipes, sockets, child processes and signals, and
// checks which callbacks run, in what order and with what state. The Uloop fixture pairs
// uloop_init with uloop_done around each of its tests, while the plain TEST cases make those calls
// themselves. Callbacks report back through a struct found with container_of or through globals,
// which a test sets before it runs the loop. Elapsed time is taken from the monotonic clock, so
// changes to the wall clock do not disturb it.
int64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Closes its descriptors when the test leaves scope, including after a failed ASSERT. An end left
// at -1 is skipped, so a test can hand over just one.
struct fd_pair {
	int r = -1, w = -1;
	~fd_pair()
	{
		if (r >= 0)
			close(r);
		if (w >= 0)
			close(w);
	}
};

// uloop only takes over signals still at SIG_DFL, and a shell starts
// background jobs with SIGINT ignored: start from the defaults.
void default_signals()
{
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
}

class Uloop : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Must come before uloop_init, which looks at the current dispositions when it installs
		// its handlers.
		default_signals();
		ASSERT_EQ(uloop_init(), 0);
	}
	void TearDown() override { uloop_done(); }
};

// timeouts that record their name when they fire
struct named_timeout {
	uloop_timeout t = {};
	char name = 0;
	// Borrowed from the test, so the string must outlive the pending timeout.
	std::string *log = nullptr;
};

void record(uloop_timeout *t)
{
	// The loop passes only the embedded member; this steps back to the struct around it, so record
	// may be used only for timeouts inside a named_timeout.
	auto *n = container_of(t, named_timeout, t);
	*n->log += n->name;
}

void end_loop(uloop_timeout *t)
{
	uloop_end();
}

TEST_F(Uloop, EqualExpiriesFireInInsertionOrder)
{
	std::string log;
	named_timeout a, b, c;
	timeval when;
	uloop_timeout ender = {};
	ender.cb = end_loop;
	uloop_timeout_set(&ender, 20);
	when = ender.time;	// all three due together, before the end
	// Added as b, a, c, which is neither name order nor declaration order, so only insertion order
	// can produce the expected log.
	for (auto *n : {&b, &a, &c}) {
		n->name = n == &a ? 'a' : n == &b ? 'b' : 'c';
		n->log = &log;
		n->t.cb = record;
		n->t.time = when;
		n->t.time.tv_usec -= 10000;
		// Borrow a second when the 10 ms step goes below zero: 4000 us becomes -6000, then 994000
		// with one second less.
		if (n->t.time.tv_usec < 0) {
			n->t.time.tv_usec += 1000000;
			n->t.time.tv_sec--;
		}
		ASSERT_EQ(uloop_timeout_add(&n->t), 0);
	}
	EXPECT_EQ(uloop_timeout_add(&a.t), -1);	// already pending
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(log, "bac");
}

TEST_F(Uloop, SettingAPendingTimeoutMovesIt)
{
	std::string log;
	named_timeout a, b;
	a.name = 'a';
	b.name = 'b';
	a.log = b.log = &log;
	a.t.cb = b.t.cb = record;
	uloop_timeout ender = {};
	ender.cb = end_loop;
	uloop_timeout_set(&a.t, 10);
	uloop_timeout_set(&b.t, 20);
	// Moves a from 10 ms to 30 ms, behind b at 20 ms. The log "ba" also shows that the old 10 ms
	// slot no longer fires.
	uloop_timeout_set(&a.t, 30);
	uloop_timeout_set(&ender, 40);
	uloop_run();
	EXPECT_EQ(log, "ba");
}

TEST_F(Uloop, RemainingAndCancel)
{
	uloop_timeout t = {};
	// A zeroed timeout is not pending, so there is neither a remaining time nor anything to
	// cancel.
	EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);

	uloop_timeout_set(&t, 1500);
	EXPECT_TRUE(t.pending);
	int64_t left = uloop_timeout_remaining64(&t);
	EXPECT_GE(left, 1400);	// leeway for a busy machine
	EXPECT_LE(left, 1500);
	EXPECT_EQ(uloop_timeout_cancel(&t), 0);
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(uloop_timeout_remaining64(&t), -1);

	// negative: already due
	EXPECT_EQ(uloop_timeout_set(&t, -5), 0);
	EXPECT_TRUE(t.pending);
	left = uloop_timeout_remaining64(&t);
	// The value starts at about -5 and only sinks as time passes; the lower bound is leeway for a
	// slow machine.
	EXPECT_GE(left, -100);
	EXPECT_LE(left, -5);
	uloop_timeout_cancel(&t);
}

int fired_count;

void count_fire(uloop_timeout *t)
{
	fired_count++;
}

TEST_F(Uloop, NegativeTimeoutRunsOnTheNextPass)
{
	fired_count = 0;
	uloop_timeout t = {};
	t.cb = count_fire;
	uloop_timeout_set(&t, -100);
	// A limit of 0 still allows one pass, which runs timeouts that are already due.
	EXPECT_EQ(uloop_run_timeout(0), 0);
	EXPECT_EQ(fired_count, 1);
	EXPECT_FALSE(t.pending);
}

TEST_F(Uloop, EndBeforeRunHasNoEffect)
{
	uloop_timeout ender = {};
	ender.cb = end_loop;
	uloop_timeout_set(&ender, 30);
	// Were this request remembered, the run below would return at once instead of lasting until
	// the 30 ms timeout.
	uloop_end();
	int64_t start = now_ms();
	EXPECT_EQ(uloop_run(), 0);
	// 2 ms of slack, since now_ms drops fractions of a millisecond.
	EXPECT_GE(now_ms() - start, 28);
}

TEST_F(Uloop, EndInATimeoutLetsOtherDueTimeoutsRun)
{
	std::string log;
	named_timeout later;
	later.name = 'x';
	later.log = &log;
	later.t.cb = record;
	uloop_timeout ender = {};
	ender.cb = end_loop;
	uloop_timeout_set(&ender, 5);
	// Same expiry as ender but added after it, so record is reached only after uloop_end has been
	// called in the same pass.
	later.t.time = ender.time;
	uloop_timeout_add(&later.t);
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(log, "x");
	EXPECT_TRUE(uloop_cancelled);
}

// a 0 ms timeout re-arming itself runs again in the same pass, before a
// ready fd gets its turn
int rearms;
int rearms_seen_by_fd = -1;

void rearm_zero(uloop_timeout *t)
{
	// The 1000th call does not re-arm, so an unbroken pass makes exactly 1000 calls and then lets
	// the fd in.
	if (++rearms < 1000)
		uloop_timeout_set(t, 0);
}

void note_rearms(uloop_fd *u, unsigned int events)
{
	rearms_seen_by_fd = rearms;
	uloop_end();
}

TEST_F(Uloop, ZeroRearmRunsAgainInTheSamePass)
{
	fd_pair p;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	p.r = fds[0];
	p.w = fds[1];
	// The byte is never read, so the pipe stays readable for every attempt below.
	ASSERT_EQ(write(p.w, "x", 1), 1);

	uloop_fd u = {};
	u.fd = p.r;
	u.cb = note_rearms;
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);

	// the pass ends once the clock moves past its millisecond, so a
	// preempted attempt may legitimately stop early: try a few times
	for (int attempt = 0; attempt < 5; attempt++) {
		rearms = 0;
		rearms_seen_by_fd = -1;
		uloop_timeout t = {};
		t.cb = rearm_zero;
		uloop_timeout_set(&t, 0);
		uloop_run();
		// An attempt cut short leaves t pending, and t goes out of scope with this iteration, so
		// it must be unlinked first.
		uloop_timeout_cancel(&t);
		if (rearms_seen_by_fd == 1000)
			break;
	}
	EXPECT_EQ(rearms_seen_by_fd, 1000);
	uloop_fd_delete(&u);
}

TEST_F(Uloop, RunTimeoutIdleWaitsAndReturnsZero)
{
	int64_t start = now_ms();
	EXPECT_EQ(uloop_run_timeout(50), 0);
	int64_t took = now_ms() - start;
	EXPECT_GE(took, 48);
	// The upper bound is loose on purpose: it catches a stuck wait without failing on a loaded
	// machine.
	EXPECT_LT(took, 1000);
}

TEST_F(Uloop, HundredMillisecondTimeoutAccuracy)
{
	uloop_timeout t = {};
	t.cb = end_loop;
	int64_t start = now_ms();
	uloop_timeout_set(&t, 100);
	uloop_run();
	int64_t took = now_ms() - start;
	EXPECT_GE(took, 98);
	EXPECT_LT(took, 1000);
}

int fd_calls;

void count_fd(uloop_fd *u, unsigned int events)
{
	fd_calls++;
}

TEST_F(Uloop, OneFdCallbackPerIteration)
{
	fd_pair a, b;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	a.r = fds[0];
	a.w = fds[1];
	ASSERT_EQ(pipe(fds), 0);
	b.r = fds[0];
	b.w = fds[1];
	ASSERT_EQ(write(a.w, "x", 1), 1);
	ASSERT_EQ(write(b.w, "x", 1), 1);

	uloop_fd ua = {}, ub = {};
	ua.fd = a.r;
	ub.fd = b.r;
	ua.cb = ub.cb = count_fd;
	uloop_fd_add(&ua, ULOOP_READ);
	uloop_fd_add(&ub, ULOOP_READ);

	// Both pipes are readable and count_fd leaves the bytes there, yet each zero-length run is
	// expected to make just one call.
	fd_calls = 0;
	uloop_run_timeout(0);
	EXPECT_EQ(fd_calls, 1);
	uloop_run_timeout(0);
	EXPECT_EQ(fd_calls, 2);
	uloop_fd_delete(&ua);
	uloop_fd_delete(&ub);
}

// each callback deletes the other fd: its already fetched event must go too
uloop_fd *other_fd[2];

void delete_other(uloop_fd *u, unsigned int events)
{
	fd_calls++;
	// Whichever fd is served first removes both, itself included, so a second call could only come
	// from a stale event.
	uloop_fd_delete(u == other_fd[0] ? other_fd[1] : other_fd[0]);
	uloop_fd_delete(u);
}

TEST_F(Uloop, DeleteDropsAlreadyFetchedEvents)
{
	fd_pair a, b;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	a.r = fds[0];
	a.w = fds[1];
	ASSERT_EQ(pipe(fds), 0);
	b.r = fds[0];
	b.w = fds[1];
	ASSERT_EQ(write(a.w, "x", 1), 1);
	ASSERT_EQ(write(b.w, "x", 1), 1);

	uloop_fd ua = {}, ub = {};
	ua.fd = a.r;
	ub.fd = b.r;
	ua.cb = ub.cb = delete_other;
	other_fd[0] = &ua;
	other_fd[1] = &ub;
	uloop_fd_add(&ua, ULOOP_READ);
	uloop_fd_add(&ub, ULOOP_READ);

	fd_calls = 0;
	// Extra passes give a leftover event the chance to show up; the count must still be 1.
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(0);
	EXPECT_EQ(fd_calls, 1);
	EXPECT_FALSE(ua.registered);
	EXPECT_FALSE(ub.registered);
	EXPECT_EQ(ua.flags, 0);
}

// The defaults differ from what the tests expect, so a callback that never ran shows up as a
// failure.
struct seen_event {
	unsigned int events = 0xff;
	bool eof = false, error = false, registered = true;
	int read = -1;
};

seen_event seen;

void note_event(uloop_fd *u, unsigned int events)
{
	char buf[16];
	seen.events = events;
	seen.eof = u->eof;
	seen.error = u->error;
	seen.registered = u->registered;
	// Read after the flags are saved. The descriptor is still open even when uloop has
	// unregistered it, so 2 means pending data and 0 means end of file.
	seen.read = static_cast<int>(read(u->fd, buf, sizeof(buf)));
	uloop_end();
}

TEST_F(Uloop, PeerClosedSocketReportsEofAndErrorUnregistered)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	fd_pair p;
	p.r = sv[0];
	ASSERT_EQ(write(sv[1], "hi", 2), 2);
	// Closed by hand, so p.w stays at -1 and the destructor does not close the number again.
	close(sv[1]);

	uloop_fd u = {};
	u.fd = p.r;
	u.cb = note_event;
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);
	// Adding an fd switches it to non-blocking mode unless ULOOP_BLOCKING is given, as the pipe
	// test below does.
	EXPECT_TRUE(fcntl(p.r, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(u.registered);
	seen = {};
	uloop_run();
	EXPECT_EQ(seen.events, unsigned{ULOOP_READ});
	EXPECT_TRUE(seen.eof);
	EXPECT_TRUE(seen.error);
	EXPECT_FALSE(seen.registered);
	EXPECT_EQ(seen.read, 2);
}

TEST_F(Uloop, BlockingPipeWithClosedWriterReportsErrorWithoutEvents)
{
	fd_pair p;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	p.r = fds[0];
	close(fds[1]);

	uloop_fd u = {};
	u.fd = p.r;
	u.cb = note_event;
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ | ULOOP_BLOCKING), 0);
	EXPECT_FALSE(fcntl(p.r, F_GETFL) & O_NONBLOCK);
	seen = {};
	uloop_run();
	// An empty pipe whose writer is gone signals a hangup but no readable data, so the callback
	// gets only the error flag.
	EXPECT_EQ(seen.events, 0u);
	EXPECT_FALSE(seen.eof);
	EXPECT_TRUE(seen.error);
	EXPECT_FALSE(seen.registered);
	EXPECT_EQ(seen.read, 0);
	EXPECT_FALSE(u.registered);
	EXPECT_TRUE(u.error);
}

TEST_F(Uloop, WritableSocketAndFlagHandling)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	fd_pair p;
	p.r = sv[0];
	p.w = sv[1];

	uloop_fd u = {};
	u.fd = p.r;
	u.cb = note_event;
	EXPECT_EQ(uloop_fd_delete(&u), 0);	// not registered
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_WRITE), 0);
	EXPECT_EQ(u.flags, ULOOP_WRITE);
	seen = {};
	// A fresh socket has buffer space, so it is writable straight away and the run ends on its
	// first event.
	uloop_run();
	EXPECT_EQ(seen.events, unsigned{ULOOP_WRITE});
	EXPECT_TRUE(u.registered);

	// re-adding modifies; no READ/WRITE bit means delete
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
	EXPECT_EQ(u.flags, ULOOP_READ | ULOOP_EDGE_TRIGGER);
	EXPECT_EQ(uloop_fd_add(&u, ULOOP_EDGE_TRIGGER), 0);
	EXPECT_FALSE(u.registered);
	EXPECT_EQ(u.flags, 0);

	uloop_fd bad = {};
	// A number not expected to be open, so the registration has to fail and leave the struct
	// unregistered.
	bad.fd = 9999;
	bad.cb = note_event;
	EXPECT_EQ(uloop_fd_add(&bad, ULOOP_READ), -1);
	EXPECT_FALSE(bad.registered);
}

struct child_result {
	uloop_process p = {};
	bool called = false;
	pid_t pid = 0;
	int status = -1;
};

void child_done(uloop_process *p, int ret)
{
	auto *r = container_of(p, child_result, p);
	r->called = true;
	r->pid = p->pid;
	r->status = ret;
	EXPECT_FALSE(p->pending);	// removed before the callback
	uloop_end();
}

TEST_F(Uloop, ChildExitReachesItsProcessCallback)
{
	child_result r;
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// Gives the parent time to register the process before it exits.
		usleep(20000);
		// _exit skips the exit handlers and stdio buffers that the child inherited from the test
		// program.
		_exit(3);
	}
	r.p.pid = pid;
	r.p.cb = child_done;
	ASSERT_EQ(uloop_process_add(&r.p), 0);
	EXPECT_EQ(uloop_process_add(&r.p), -1);
	// If the callback never comes, this ends the run after 5 s and the check on r.called fails
	// instead of the test hanging.
	uloop_timeout guard = {};
	guard.cb = end_loop;
	uloop_timeout_set(&guard, 5000);
	uloop_run();
	uloop_timeout_cancel(&guard);
	ASSERT_TRUE(r.called);
	EXPECT_EQ(r.pid, pid);
	EXPECT_TRUE(WIFEXITED(r.status));
	EXPECT_EQ(WEXITSTATUS(r.status), 3);
	// The entry was already removed when the child was reported, so there is nothing left to
	// delete.
	EXPECT_EQ(uloop_process_delete(&r.p), -1);
}

void (*disposition(int sig))(int)
{
	struct sigaction sa;
	// A null new action only queries the current one and changes nothing.
	sigaction(sig, nullptr, &sa);
	return sa.sa_handler;
}

TEST(UloopSignals, InstalledOnlyOverDefaultsAndRestoredByDone)
{
	default_signals();
	ASSERT_EQ(uloop_init(), 0);
	EXPECT_EQ(uloop_init(), 0);	// a second call is fine
	for (int sig : {SIGINT, SIGTERM, SIGCHLD}) {
		SCOPED_TRACE(sig);
		struct sigaction sa;
		sigaction(sig, nullptr, &sa);
		EXPECT_NE(sa.sa_handler, SIG_DFL);
		EXPECT_NE(sa.sa_handler, SIG_IGN);
		// Without SA_RESTART, an interrupted blocking call can fail with EINTR and hand control
		// back to the caller.
		EXPECT_FALSE(sa.sa_flags & SA_RESTART);
	}
	EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
	EXPECT_EQ(disposition(SIGHUP), SIG_DFL);
	EXPECT_EQ(disposition(SIGUSR1), SIG_DFL);
	uloop_done();
	EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
	EXPECT_EQ(disposition(SIGINT), SIG_DFL);
	EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);	// stays ignored

	// a signal someone else set up is left alone
	signal(SIGTERM, SIG_IGN);
	ASSERT_EQ(uloop_init(), 0);
	EXPECT_EQ(disposition(SIGTERM), SIG_IGN);
	uloop_done();
	EXPECT_EQ(disposition(SIGTERM), SIG_IGN);
	// Dispositions belong to the whole process, so the ignored SIGTERM must not leak into later
	// tests.
	signal(SIGTERM, SIG_DFL);
}

int signal_to_send;

void send_signal(uloop_timeout *t)
{
	// Sent from inside a callback, so the signal arrives while the loop is busy rather than
	// waiting.
	kill(getpid(), signal_to_send);
}

TEST_F(Uloop, TermAndIntEndTheRunWithTheirNumber)
{
	uloop_timeout guard = {};
	guard.cb = end_loop;
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		signal_to_send = sig;
		uloop_timeout t = {};
		t.cb = send_signal;
		uloop_timeout_set(&t, 10);
		uloop_timeout_set(&guard, 5000);
		// The guard would end the run with 0, so a lost signal shows up as a mismatch with sig.
		EXPECT_EQ(uloop_run(), sig);
		EXPECT_TRUE(uloop_cancelled);
		uloop_timeout_cancel(&guard);
	}
	EXPECT_EQ(uloop_run_timeout(10), 0);	// the next run starts afresh
}

TEST_F(Uloop, SignalWhileBlockedInWaitWakesTheLoop)
{
	// a child sends the signal while the loop sleeps in epoll_wait
	pid_t parent = getpid();
	// The signal has to come from another process, because this one is asleep in the loop when it
	// is due.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		usleep(30000);
		kill(parent, SIGTERM);
		_exit(0);
	}
	uloop_timeout guard = {};
	guard.cb = end_loop;
	uloop_timeout_set(&guard, 5000);
	EXPECT_EQ(uloop_run(), SIGTERM);
	uloop_timeout_cancel(&guard);
	// Collects the child so that it does not stay behind as a zombie.
	waitpid(pid, nullptr, 0);
}

TEST(UloopDone, UnlinksPendingTimeoutsWithoutCallbacks)
{
	ASSERT_EQ(uloop_init(), 0);
	fired_count = 0;
	uloop_timeout t = {};
	t.cb = count_fire;
	uloop_timeout_set(&t, 10);
	uloop_done();
	EXPECT_FALSE(t.pending);
	ASSERT_EQ(uloop_init(), 0);
	// Runs well past the original 10 ms expiry, so a timeout that survived uloop_done would have
	// fired by now.
	EXPECT_EQ(uloop_run_timeout(30), 0);
	EXPECT_EQ(fired_count, 0);
	uloop_done();
}

} // namespace
