/*
 * uloop on epoll. One loop per process: fds, timeouts sorted by expiry,
 * child processes sorted by pid, SIGINT/SIGTERM ending the run and a
 * self-pipe so that signals wake epoll_wait.
 */
#define _GNU_SOURCE
#include <sys/epoll.h>
#include <sys/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>
#include <libubox/utils.h>

/* Dispatches descriptor, timer and child-exit callbacks from a single loop. uloop_init has to come
   first, because descriptors register with poll_fd. A round of uloop_run_timeout runs due timers,
   reaps children if SIGCHLD was seen, waits no longer than the next timer allows and delivers at
   most one descriptor event. The rest of a fetched batch stays in cur_fds, which nested runs
   share, so deleting a descriptor also blanks its entries there. Signal handlers set flags and
   write to the waker pipe, and the loop does the remaining work. */
#define ULOOP_MAX_EVENTS 10

struct uloop_fd_event {
	struct uloop_fd *fd;
	unsigned int events;
};

/* callbacks running right now, so that a nested run can buffer events */
struct uloop_fd_stack {
	struct uloop_fd_stack *next;
	struct uloop_fd *fd;
	unsigned int events;
};

static struct uloop_fd_stack *fd_stack = NULL;

static struct list_head timeouts = LIST_HEAD_INIT(timeouts);
static struct list_head processes = LIST_HEAD_INIT(processes);

static int poll_fd = -1;
bool uloop_cancelled = false;
/* Cleared before uloop_init, it leaves SIGCHLD alone. It should hold the same value at uloop_done,
   which consults it again to restore the old handler. */
bool uloop_handle_sigchld = true;
static int uloop_status = 0;
static volatile sig_atomic_t do_sigchld = 0;

static struct uloop_fd_event cur_fds[ULOOP_MAX_EVENTS];
/* Index of the next undelivered event and the number of events still waiting from there on. */
static int cur_fd, cur_nfds;
static int uloop_run_depth = 0;

/* Write end of the pipe, -1 while there is none; waker_fd holds the read end. */
static int waker_pipe = -1;
static struct uloop_fd waker_fd;

static struct epoll_event events[ULOOP_MAX_EVENTS];

static void
uloop_gettime(struct timeval *tv)
{
	struct timespec ts;

	/* The monotonic clock keeps timers unaffected when the wall clock is set. */
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

/* whole milliseconds from t2 to t1, truncated */
static int64_t
tv_diff(const struct timeval *t1, const struct timeval *t2)
{
	return
		(int64_t) (t1->tv_sec - t2->tv_sec) * 1000 +
		(t1->tv_usec - t2->tv_usec) / 1000;
}

static int
register_poll(struct uloop_fd *fd, unsigned int flags)
{
	struct epoll_event ev;
	int op = fd->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;

	memset(&ev, 0, sizeof(struct epoll_event));

	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;

	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;

	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;

	/* epoll hands this pointer back with the event, so the struct must stay at its address while
	   registered. */
	ev.data.ptr = fd;

	return epoll_ctl(poll_fd, op, fd->fd, &ev);
}

/* Tells whether the callback of this edge-triggered fd is running in some outer frame, and if so
   leaves it a note. Non-negative events are merged for delivery once that callback returns; -1
   marks the fd as deleted. */
static bool
uloop_fd_stack_event(struct uloop_fd *fd, int events)
{
	struct uloop_fd_stack *cur;

	/* level-triggered fds keep firing: nothing to buffer */
	if (!(fd->flags & ULOOP_EDGE_TRIGGER))
		return false;

	for (cur = fd_stack; cur; cur = cur->next) {
		if (cur->fd != fd)
			continue;

		if (events < 0)
			cur->fd = NULL;
		else
			cur->events |= events | ULOOP_EVENT_BUFFERED;

		return true;
	}

	return false;
}

int
uloop_fd_delete(struct uloop_fd *fd)
{
	int i;

	/* drop events already fetched for it */
	for (i = 0; i < cur_nfds; i++) {
		/* Undelivered entries begin at cur_fd: with cur_fd 3 and cur_nfds 2, slots 3 and 4 are
		   searched. */
		if (cur_fds[cur_fd + i].fd != fd)
			continue;

		cur_fds[cur_fd + i].fd = NULL;
	}

	if (!fd->registered)
		return 0;

	fd->registered = false;
	/* Has to run before flags is cleared, because it tests the edge-trigger flag. */
	uloop_fd_stack_event(fd, -1);
	fd->flags = 0;
	return epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, NULL);
}

int
uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	int ret;

	/* Flags without read or write interest mean removal. */
	if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
		return uloop_fd_delete(sock);

	/* Non-blocking mode is set on first registration unless the caller opts out; a later change of
	   flags leaves the mode alone. */
	if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
		int fl = fcntl(sock->fd, F_GETFL, 0);

		if (fl >= 0)
			fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
	}

	ret = register_poll(sock, flags);
	if (ret < 0)
		return ret;

	sock->flags = flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	return ret;
}

static int
uloop_fetch_events(int timeout)
{
	int n, nfds;

	nfds = epoll_wait(poll_fd, events, ARRAY_SIZE(events), timeout);
	for (n = 0; n < nfds; ++n) {
		struct uloop_fd_event *cur = &cur_fds[n];
		struct uloop_fd *u = events[n].data.ptr;
		unsigned int ev = 0;

		cur->fd = u;
		if (!u)
			continue;

		if (events[n].events & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			/* cur_nfds is still 0 during a fetch, so this delete does not blank the entry being
			   filled and the callback still runs once to see `error`. */
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}

		if (!(events[n].events & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))) {
			cur->fd = NULL;
			continue;
		}

		if (events[n].events & EPOLLRDHUP)
			u->eof = true;

		if (events[n].events & EPOLLIN)
			ev |= ULOOP_READ;

		if (events[n].events & EPOLLOUT)
			ev |= ULOOP_WRITE;

		cur->events = ev;
	}

	return nfds;
}

static void
uloop_run_events(int64_t timeout)
{
	struct uloop_fd_event *cur;
	struct uloop_fd *fd;

	if (!cur_nfds) {
		cur_fd = 0;
		cur_nfds = uloop_fetch_events(timeout > INT_MAX ? INT_MAX : (int) timeout);
		/* A signal makes epoll_wait fail with EINTR. Counting that as no events returns control to
		   the loop, which then looks at its flags. */
		if (cur_nfds < 0)
			cur_nfds = 0;
	}

	/* one callback per iteration: timeouts get their turn in between */
	while (cur_nfds > 0) {
		struct uloop_fd_stack stack_cur;
		unsigned int ev;

		cur = &cur_fds[cur_fd++];
		cur_nfds--;

		fd = cur->fd;
		ev = cur->events;
		if (!fd)
			continue;

		if (!fd->cb)
			continue;

		/* The callback is already active further out, so the event is merged there instead of
		   entering it a second time. */
		if (uloop_fd_stack_event(fd, cur->events))
			continue;

		stack_cur.next = fd_stack;
		stack_cur.fd = fd;
		fd_stack = &stack_cur;
		do {
			stack_cur.events = 0;
			fd->cb(fd, ev);
			/* Picks up what nested runs buffered meanwhile; the mask strips the marker bit. If the
			   callback deleted an edge-triggered fd, stack_cur.fd is NULL and the loop ends
			   without touching fd again. */
			ev = stack_cur.events & ULOOP_EVENT_MASK;
		} while (stack_cur.fd && ev);
		fd_stack = stack_cur.next;

		return;
	}
}

/* Expects `time` to be filled in as an absolute monotonic time. Returns -1 if the timer is already
   queued. */
int
uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct uloop_timeout *tmp;
	struct list_head *h = &timeouts;

	if (timeout->pending)
		return -1;

	/* before the first one expiring strictly later: equal ones keep their order */
	list_for_each_entry(tmp, &timeouts, list) {
		if (tv_diff(&tmp->time, &timeout->time) > 0) {
			h = &tmp->list;
			break;
		}
	}

	/* Inserting at the tail of an element's node puts the timer right before that element; with h
	   still the list head it goes to the end. */
	list_add_tail(&timeout->list, h);
	timeout->pending = true;

	return 0;
}

int
uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *time = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);

	uloop_gettime(time);

	time->tv_sec += msecs / 1000;
	/* Setting 1500 ms at 10.700000 s gives 11 s and 1200000 us, which the carry below turns into
	   12.200000 s. */
	time->tv_usec += (msecs % 1000) * 1000;

	if (time->tv_usec >= 1000000) {
		time->tv_sec++;
		time->tv_usec -= 1000000;
	}

	return uloop_timeout_add(timeout);
}

int
uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;

	list_del(&timeout->list);
	timeout->pending = false;

	return 0;
}

int64_t
uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	struct timeval now;

	if (!timeout->pending)
		return -1;

	uloop_gettime(&now);

	/* Negative for a timer that is overdue but has not run yet. */
	return tv_diff(&timeout->time, &now);
}

int
uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t td;
	struct timeval now;

	if (!timeout->pending)
		return -1;

	uloop_gettime(&now);
	td = tv_diff(&timeout->time, &now);

	if (td > INT_MAX)
		return INT_MAX;
	else if (td < INT_MIN)
		return INT_MIN;
	else
		return (int) td;
}

/* pid must be set beforehand. The order by pid lets uloop_handle_processes stop its search early. */
int
uloop_process_add(struct uloop_process *p)
{
	struct uloop_process *tmp;
	struct list_head *h = &processes;

	if (p->pending)
		return -1;

	list_for_each_entry(tmp, &processes, list) {
		if (tmp->pid > p->pid) {
			h = &tmp->list;
			break;
		}
	}

	list_add_tail(&p->list, h);
	p->pending = true;

	return 0;
}

int
uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;

	list_del(&p->list);
	p->pending = false;

	return 0;
}

static void
uloop_handle_processes(void)
{
	struct uloop_process *p, *tmp;
	pid_t pid;
	int ret;

	/* Cleared before reaping, so a SIGCHLD arriving during the loop sets it again and leads to
	   another pass. */
	do_sigchld = 0;

	while (1) {
		/* One signal can stand for several exits, so this repeats until no exited child is left.
		   Children without an entry in the list are reaped as well and their status is dropped. */
		pid = waitpid(-1, &ret, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;

		if (pid <= 0)
			return;

		list_for_each_entry_safe(p, tmp, &processes, list) {
			if (p->pid < pid)
				continue;

			if (p->pid > pid)
				break;

			/* Taken off the list before the callback, which may therefore add p again for a new
			   child. */
			uloop_process_delete(p);
			if (p->cb)
				p->cb(p, ret);
		}
	}
}

static void
uloop_signal_wake(int signo)
{
	uint8_t sigbyte = signo;

	if (waker_pipe < 0)
		return;

	/* The pipe is non-blocking: when it is full the write fails with EAGAIN and the loop ends, and
	   the bytes already in it wake epoll_wait anyway. */
	while (write(waker_pipe, &sigbyte, 1) < 0 && errno == EINTR)
		;
}

static void
uloop_handle_sigint(int signo)
{
	/* The handler can interrupt code that is about to read errno, and the write below may change
	   it. */
	int saved_errno = errno;

	/* Becomes the return value of uloop_run_timeout. */
	uloop_status = signo;
	uloop_cancelled = true;
	uloop_signal_wake(signo);
	errno = saved_errno;
}

static void
uloop_sigchld(int signo)
{
	int saved_errno = errno;

	do_sigchld = 1;
	uloop_signal_wake(signo);
	errno = saved_errno;
}

/* only take over signals nobody else has claimed */
static void
uloop_install_handler(int signum, void (*handler)(int), struct sigaction *old, bool add)
{
	struct sigaction s;

	sigaction(signum, NULL, &s);

	if (add) {
		if (s.sa_handler == SIG_DFL) {
			memcpy(old, &s, sizeof(struct sigaction));
			memset(&s, 0, sizeof(s));
			sigemptyset(&s.sa_mask);
			s.sa_handler = handler;
			s.sa_flags = 0;
			sigaction(signum, &s, NULL);
		}
	} else if (s.sa_handler == handler) {
		/* Restores the old action only while our handler is still installed, so one set by the
		   program in the meantime stays. */
		sigaction(signum, old, NULL);
	}
}

static void
uloop_setup_signals(bool add)
{
	/* Static, because the call from uloop_done needs what the call from uloop_init saved. */
	static struct sigaction old_sigint, old_sigchld, old_sigterm;
	struct sigaction s;

	uloop_install_handler(SIGINT, uloop_handle_sigint, &old_sigint, add);
	uloop_install_handler(SIGTERM, uloop_handle_sigint, &old_sigterm, add);

	if (uloop_handle_sigchld)
		uloop_install_handler(SIGCHLD, uloop_sigchld, &old_sigchld, add);

	/* a write to a closed socket must fail with EPIPE, not kill us;
	 * it stays ignored after uloop_done */
	if (add) {
		sigaction(SIGPIPE, NULL, &s);
		if (s.sa_handler == SIG_DFL) {
			s.sa_handler = SIG_IGN;
			s.sa_flags = 0;
			sigaction(SIGPIPE, &s, NULL);
		}
	}
}

static void
waker_consume(struct uloop_fd *fd, unsigned int events)
{
	char buf[4];

	/* Empties the pipe; otherwise the level-triggered read end would keep waking the loop. */
	while (read(fd->fd, buf, sizeof(buf)) > 0)
		;
}

static int
waker_init(void)
{
	int fds[2];

	if (waker_pipe >= 0)
		return 0;

	if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0)
		return -1;

	waker_pipe = fds[1];

	memset(&waker_fd, 0, sizeof(waker_fd));
	waker_fd.fd = fds[0];
	waker_fd.cb = waker_consume;
	if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
		close(fds[0]);
		close(fds[1]);
		waker_pipe = -1;
		return -1;
	}

	return 0;
}

/* May be repeated: an existing epoll descriptor and waker pipe are reused. */
int
uloop_init(void)
{
	if (poll_fd < 0) {
		poll_fd = epoll_create1(EPOLL_CLOEXEC);
		if (poll_fd < 0)
			return -1;
	}

	if (waker_init() < 0) {
		uloop_done();
		return -1;
	}

	uloop_setup_signals(true);

	return 0;
}

bool
uloop_cancelling(void)
{
	/* False outside a run, even if the flag is still set from the last one. */
	return uloop_run_depth > 0 && uloop_cancelled;
}

/* due timeouts against one clock sample; a callback may re-arm */
static void
uloop_process_timeouts(void)
{
	struct uloop_timeout *t;
	struct timeval tv;

	if (list_empty(&timeouts))
		return;

	uloop_gettime(&tv);
	while (!list_empty(&timeouts)) {
		t = list_first_entry(&timeouts, struct uloop_timeout, list);

		if (tv_diff(&t->time, &tv) > 0)
			break;

		/* Unqueued before the callback, so that it can arm the same timer again. One set 10 ms
		   ahead lies beyond tv and waits for a later round. */
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

static int64_t
uloop_get_next_timeout(void)
{
	struct uloop_timeout *timeout;
	struct timeval tv;
	int64_t diff;

	/* -1 makes epoll_wait block without limit, while an overdue timer gives 0 and a mere poll. */
	if (list_empty(&timeouts))
		return -1;

	uloop_gettime(&tv);

	timeout = list_first_entry(&timeouts, struct uloop_timeout, list);
	diff = tv_diff(&timeout->time, &tv);
	if (diff < 0)
		return 0;
	if (diff > INT_MAX)
		return INT_MAX;

	return diff;
}

static void
uloop_clear_timeouts(void)
{
	struct uloop_timeout *t, *tmp;

	list_for_each_entry_safe(t, tmp, &timeouts, list)
		uloop_timeout_cancel(t);
}

static void
uloop_clear_processes(void)
{
	struct uloop_process *p, *tmp;

	list_for_each_entry_safe(p, tmp, &processes, list)
		uloop_process_delete(p);
}

/* A negative timeout runs until cancelled; otherwise a single round is made, waiting at most that
   many milliseconds. Returns the number of the signal that ended the run, if one did. */
int
uloop_run_timeout(int timeout)
{
	int64_t next_time = 0;

	uloop_run_depth++;

	uloop_status = 0;
	/* A cancel requested before this point is discarded. */
	uloop_cancelled = false;
	do {
		uloop_process_timeouts();

		if (do_sigchld)
			uloop_handle_processes();

		/* A timer or child callback may have cancelled the run, and the wait below could then
		   block for long. */
		if (uloop_cancelled)
			break;

		next_time = uloop_get_next_timeout();
		/* The shorter wait wins: a timer due in 500 ms and a timeout of 200 give 200. Without
		   timers next_time is -1 and timeout applies. */
		if (timeout >= 0 && (next_time < 0 || timeout < next_time))
			next_time = timeout;
		uloop_run_events(next_time);
	} while (!uloop_cancelled && timeout < 0);

	--uloop_run_depth;

	return uloop_status;
}

void
uloop_done(void)
{
	/* Handlers go first, so that ours no longer write to the pipe closed below. */
	uloop_setup_signals(false);

	if (waker_pipe >= 0) {
		/* Needs poll_fd, which is therefore closed after the waker. */
		uloop_fd_delete(&waker_fd);
		close(waker_pipe);
		close(waker_fd.fd);
		waker_pipe = -1;
	}

	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}

	cur_fd = cur_nfds = 0;

	/* Remaining timers and processes are unlinked without running their callbacks. */
	uloop_clear_timeouts();
	uloop_clear_processes();
}
