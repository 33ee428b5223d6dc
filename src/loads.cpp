/* Kernel loads as children of the daemon, one queue per kernel object (see
 * loads.h): the generic queue and the runner of its children. What a load
 * writes is the owner's (the chains' build functions, ipset_refill.cpp). */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filter.h"
#include "loads.h"
#include "text.h"

namespace {

load_spawn_fn g_spawn;
/* every queue that ever ran, for the stop */
load_queue *g_queues[24];
size_t g_queue_count;
/* the stop's deadline (CLOCK_MONOTONIC ms), 0 before the stop */
int64_t g_stop_deadline;

int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Every descriptor from `first` on closed, in one call where the kernel
 * has close_range (5.9), else one by one up to the limit. */
void close_from(int first)
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, (unsigned)first, ~0U, 0U) == 0)
		return;
#endif
	long max = sysconf(_SC_OPEN_MAX);
	long limit = max > 0 ? std::min(max, 65536L) : 1024;
	for (int fd = first; fd < limit; fd++)
		close(fd);
}

/* The child's side: its own signal state, nothing of the daemon's open but
 * the input and the output, and death with the daemon. */
[[noreturn]] void child_exec(const char *const argv[], int in_fd, int out_fd, pid_t parent)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(127); /* the daemon died before the line above */
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	for (int sig : { SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP })
		signal(sig, SIG_DFL);
	int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	int in = in_fd >= 0 ? in_fd : null_fd;
	if (in >= 0)
		dup2(in, 0);
	int out = out_fd >= 0 ? out_fd : null_fd;
	if (out >= 0) {
		dup2(out, 1);
		dup2(out, 2);
	}
	/* the daemon's own descriptors are close-on-exec where it opens them;
	 * this catches what a library left open */
	close_from(3);
	execvp(argv[0], const_cast<char *const *>(argv));
	_exit(127);
}

pid_t spawn_real(const char *const argv[], int in_fd, int out_fd, int *status)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		child_exec(argv, in_fd, out_fd, parent);
	return pid < 0 ? -1 : pid;
}

pid_t spawn(const char *const argv[], int in_fd, int out_fd, int *status)
{
	return (g_spawn ? g_spawn : spawn_real)(argv, in_fd, out_fd, status);
}

/* argv of a step, pointing into its text */
void step_argv(const load_step &s, const char *argv[LOAD_ARGS_MAX + 1])
{
	const char *p = s.text;
	for (unsigned i = 0; i < s.argc; i++) {
		argv[i] = p;
		p += strlen(p) + 1;
	}
	argv[s.argc] = nullptr;
}

/* the step as one line, for a log */
template <size_t N>
void step_line(const load_step &s, char (&dst)[N])
{
	const char *argv[LOAD_ARGS_MAX + 1];
	step_argv(s, argv);
	size_t len = 0;
	dst[0] = '\0';
	for (unsigned i = 0; i < s.argc && len + 1 < N; i++) {
		int n = snprintf(dst + len, N - len, "%s%s", i ? " " : "", argv[i]);
		if (n < 0)
			break;
		len += (size_t)n;
	}
}

/* An output file of a child: memory, so a full /tmp cannot take it. */
int output_open(void)
{
	return memfd_create("load-output", MFD_CLOEXEC);
}

/* what the step printed, from the start (cut to the buffer) */
template <size_t N>
void output_text(int fd, char (&dst)[N])
{
	dst[0] = '\0';
	ssize_t n = fd >= 0 ? pread(fd, dst, N - 1, 0) : -1;
	if (n > 0)
		dst[n] = '\0';
}

/* its first line, for a log line */
template <size_t N>
void first_line(const char *text, char (&dst)[N])
{
	size_t len = strcspn(text, "\n");
	printable_copy(dst, { text, len });
}

void output_close(load_queue &q)
{
	if (q.out_fd >= 0)
		close(q.out_fd);
	q.out_fd = -1;
}

void input_close(load_job &job)
{
	if (job.in_fd >= 0)
		close(job.in_fd);
	job.in_fd = -1;
	job.in_off = 0;
}

void job_drop(load_queue &q)
{
	input_close(q.job);
	q.job.count = q.job.next = 0;
	q.running = false;
	output_close(q);
}

void queue_register(load_queue &q)
{
	for (size_t i = 0; i < g_queue_count; i++)
		if (g_queues[i] == &q)
			return;
	if (g_queue_count < sizeof(g_queues) / sizeof(g_queues[0]))
		g_queues[g_queue_count++] = &q;
	q.out_fd = -1;
	q.job.in_fd = -1;
}

void queue_run(load_queue &q);

void retry_cb(struct uloop_timeout *t)
{
	queue_run(*container_of(t, load_queue, retry));
}

void child_cb(struct uloop_process *p, int status);

/* A queue that waits for this one's first job may go now. */
void dependents_run(load_queue &q)
{
	for (size_t i = 0; i < g_queue_count; i++)
		if (g_queues[i]->after == &q)
			queue_run(*g_queues[i]);
}

void job_ended(load_queue &q, bool ok, const char *what_failed)
{
	bool first = !q.tried;
	q.tried = true;
	if (q.job.hooks && q.job.hooks->ended)
		q.job.hooks->ended(q.job, ok);
	if (ok) {
		if (q.failures)
			ULOG_NOTE("%s: loaded again after %u failed tries\n", q.name, q.failures);
		q.failures = 0;
		job_drop(q);
	} else {
		/* built again from the lists when it is retried */
		q.pending |= q.job.what;
		unsigned delay = (unsigned)retry_delay_ms(q.failures);
		if (!q.failures)
			ULOG_ERR("%s: %s; trying again in %u s, then less often until it works\n",
				q.name, what_failed, delay / 1000);
		q.failures++;
		job_drop(q);
		q.retry.cb = retry_cb;
		uloop_timeout_set(&q.retry, (int)delay);
	}
	if (first)
		dependents_run(q);
}

/* The running step has ended with `status`: on to the next step, or the
 * job has failed (logged once, retried later); false then. */
bool step_finished(load_queue &q, int status)
{
	load_job &job = q.job;
	load_step &s = job.steps[job.next];
	bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (ok || (s.flags & LOAD_MAY_FAIL)) {
		job.next++;
		return true;
	}
	char text[1024], out[256], line[200], what[512];
	output_text(q.out_fd, text);
	/* the owner may carry on past what failed (a refused row) */
	if (job.hooks && job.hooks->step_failed && WIFEXITED(status)) {
		load_step_verdict v = job.hooks->step_failed(job, text);
		if (v == LOAD_STEP_DONE)
			job.next++;
		if (v != LOAD_STEP_FAILED)
			return true;
	}
	first_line(text, out);
	step_line(s, line);
	if (WIFSIGNALED(status))
		format_text(what, "\"%s\" was killed by signal %d", line, WTERMSIG(status));
	else
		format_text(what, "\"%s\" failed with status %d%s%s", line,
			WIFEXITED(status) ? WEXITSTATUS(status) : -1, out[0] ? ": " : "", out);
	job_ended(q, false, what);
	return false;
}

/* Starts the next job or step of the queue; goes on through steps that end
 * at once (a recorder in tests). */
void queue_run(load_queue &q)
{
	for (;;) {
		if (q.proc.pending || g_stop_deadline)
			return;
		if (!q.running) {
			/* a queue that waits for a set's creation starts after it */
			if (!q.pending || q.retry.pending ||
					(q.after && !q.after->tried && !load_idle(*q.after)))
				return;
			load_job &job = q.job;
			job = load_job{};
			job.queue = &q;
			job.in_fd = -1;
			job.what = q.pending;
			q.pending = 0;
			q.running = true;
			if (q.build(job) != 0) {
				job_ended(q, false, "cannot make its load");
				return;
			}
		}
		load_job &job = q.job;
		if (job.next >= job.count) {
			job_ended(q, true, nullptr);
			continue;
		}
		const char *argv[LOAD_ARGS_MAX + 1];
		const load_step &s = job.steps[job.next];
		step_argv(s, argv);
		output_close(q);
		q.out_fd = output_open();
		int in_fd = -1;
		if ((s.flags & LOAD_STDIN) && job.in_fd >= 0 &&
				lseek(job.in_fd, job.in_off, SEEK_SET) == job.in_off)
			in_fd = job.in_fd;
		int status = 0;
		pid_t pid = (s.flags & LOAD_STDIN) && in_fd < 0 ? -1 :
			spawn(argv, in_fd, q.out_fd, &status);
		if (pid > 0) {
			q.proc.pid = pid;
			q.proc.cb = child_cb;
			uloop_process_add(&q.proc);
			return;
		}
		if (pid < 0)
			status = 127 << 8; /* as a shell says it cannot run a command */
		if (!step_finished(q, status))
			return;
	}
}

/* A step's child has ended. */
void step_done(load_queue &q, int status)
{
	if (q.killed) {
		/* its work is asked for again: the newer job rebuilds it */
		q.killed = false;
		q.pending |= q.job.what;
		job_drop(q);
	} else if (!step_finished(q, status)) {
		return;
	}
	queue_run(q);
}

void child_cb(struct uloop_process *p, int status)
{
	step_done(*container_of(p, load_queue, proc), status);
}

bool step_put(load_step &s, std::string_view arg)
{
	size_t used = 0;
	for (unsigned i = 0; i < s.argc; i++)
		used += strlen(s.text + used) + 1;
	if (s.argc >= LOAD_ARGS_MAX || used + arg.size() + 1 > sizeof(s.text) ||
			arg.find('\0') != std::string_view::npos)
		return false;
	memcpy(s.text + used, arg.data(), arg.size());
	s.text[used + arg.size()] = '\0';
	s.argc++;
	return true;
}

/* waits for pid until `deadline`, then kills it; its wait status, or -1
 * when it cannot be waited for */
int reap_until(pid_t pid, int64_t deadline, void (*before_kill)(pid_t) = nullptr)
{
	int status = 0;
	struct timespec pause = { 0, 5 * 1000 * 1000 };
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0 && errno != EINTR)
			return -1;
		if (now_ms() >= deadline) {
			if (before_kill)
				before_kill(pid);
			kill(pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
				;
			return status;
		}
		nanosleep(&pause, nullptr);
	}
}

} // namespace

int64_t load_now_ms(void)
{
	return now_ms();
}

int load_reap_until(pid_t pid, int64_t deadline_ms, void (*before_kill)(pid_t))
{
	return reap_until(pid, deadline_ms, before_kill);
}

int retry_delay_ms(unsigned failures)
{
	int delay = LOAD_RETRY_MIN_MS;
	for (unsigned i = 0; i < failures && delay < LOAD_RETRY_MAX_MS; i++)
		delay *= 2;
	return delay < LOAD_RETRY_MAX_MS ? delay : LOAD_RETRY_MAX_MS;
}

void load_request(load_queue &q, unsigned what, bool kill)
{
	queue_register(q);
	q.pending |= what;
	if (kill && q.proc.pending && !q.killed) {
		q.killed = true;
		::kill(q.proc.pid, SIGKILL);
		return; /* the rest when the child is reaped */
	}
	/* a change does not wait for the retry's delay */
	if (q.retry.pending && !q.running)
		uloop_timeout_cancel(&q.retry);
	queue_run(q);
}

bool load_idle(const load_queue &q)
{
	return !q.pending && !q.running && !q.proc.pending && !q.retry.pending;
}

bool load_cmd(load_job &job, unsigned flags, std::string_view line)
{
	if (job.count >= LOAD_STEPS_MAX)
		return false;
	load_step &s = job.steps[job.count];
	s = load_step{};
	s.flags = flags;
	while (!line.empty()) {
		size_t start = line.find_first_not_of(' ');
		if (start == std::string_view::npos)
			break;
		line.remove_prefix(start);
		size_t end = line.find(' ');
		if (!step_put(s, line.substr(0, end)))
			return false;
		line.remove_prefix(end == std::string_view::npos ? line.size() : end);
	}
	if (!s.argc)
		return false;
	job.count++;
	return true;
}

bool load_cmd_args(load_job &job, unsigned flags, std::initializer_list<std::string_view> args)
{
	if (job.count >= LOAD_STEPS_MAX)
		return false;
	load_step &s = job.steps[job.count];
	s = load_step{};
	s.flags = flags;
	for (std::string_view a : args)
		if (!step_put(s, a))
			return false;
	if (!s.argc)
		return false;
	job.count++;
	return true;
}

FILE *load_input(load_job &job)
{
	bool quiet = job.queue && job.queue->failures;
	input_close(job);
	int fd = memfd_create("load-input", MFD_CLOEXEC);
	int keep = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
	FILE *f = keep >= 0 ? fdopen(fd, "w") : nullptr;
	if (!f) {
		int err = errno;
		if (keep >= 0)
			close(keep);
		if (fd >= 0)
			close(fd);
		if (!quiet)
			printf("no memory for a load's input: %s\n", strerror(err));
		return nullptr;
	}
	/* a big input is megabytes: fewer, larger writes */
	setvbuf(f, nullptr, _IOFBF, 1 << 16);
	job.in_fd = keep;
	return f;
}

bool load_input_close(load_job &job, FILE *f)
{
	bool ok = !ferror(f);
	if (fclose(f) != 0)
		ok = false;
	if (!ok) {
		if (!job.queue || !job.queue->failures)
			printf("cannot write a load's input: %s\n", strerror(errno));
		input_close(job);
	}
	return ok;
}

bool load_chain(load_job &job, int family, const char *table, const char *chain,
	std::span<const char *const> rules)
{
	FILE *f = load_input(job);
	if (!f)
		return false;
	fprintf(f, "*%s\n:%s - [0:0]\n", table, chain);
	for (const char *rule : rules)
		fprintf(f, "%s\n", rule);
	fputs("COMMIT\n", f);
	if (!load_input_close(job, f))
		return false;
	return load_cmd_args(job, LOAD_STDIN, { family == 6 ? "ip6tables-restore" : "iptables-restore",
		"-w", XT_WAIT, "-n" });
}

void loads_stop(void)
{
	g_stop_deadline = now_ms() + LOAD_STOP_BUDGET_MS;
	for (size_t i = 0; i < g_queue_count; i++) {
		load_queue &q = *g_queues[i];
		if (q.proc.pending) {
			uloop_process_delete(&q.proc);
			kill(q.proc.pid, SIGKILL);
			reap_until(q.proc.pid, g_stop_deadline);
		}
		if (q.retry.pending)
			uloop_timeout_cancel(&q.retry);
		q.pending = 0;
		q.killed = false;
		job_drop(q);
	}
}

void load_run_now(std::string_view line, bool wait_arg)
{
	load_job job = {};
	if (!g_stop_deadline)
		g_stop_deadline = now_ms() + LOAD_STOP_BUDGET_MS;
	int64_t left = g_stop_deadline - now_ms();
	if (wait_arg) {
		/* iptables -w SECONDS -F CHAIN: the wait never outlasts the stop */
		char secs[16], tool[32];
		size_t sp = line.find(' ');
		if (sp == std::string_view::npos || sp >= sizeof(tool))
			return;
		format_text(tool, "%.*s", (int)sp, line.data());
		/* two seconds each: a lock held longer still leaves time for
		 * the commands after this one */
		long long wait = left >= 2000 ? 2 : 1;
		format_text(secs, "%lld", wait);
		char full[256];
		if (!format_text(full, "%s -w %s%.*s", tool, secs, (int)(line.size() - sp),
				line.data() + sp))
			return;
		if (!load_cmd(job, 0, full))
			return;
	} else if (!load_cmd(job, 0, line)) {
		return;
	}
	const char *argv[LOAD_ARGS_MAX + 1];
	step_argv(job.steps[0], argv);
	int status;
	/* what it prints goes to the log, as the tools' own lines always did */
	pid_t pid = spawn(argv, -1, fileno(stdout), &status);
	if (pid > 0)
		reap_until(pid, g_stop_deadline);
}

int load_run_wait(std::initializer_list<std::string_view> args)
{
	load_job job = {};
	if (!load_cmd_args(job, 0, args))
		return -1;
	const char *argv[LOAD_ARGS_MAX + 1];
	step_argv(job.steps[0], argv);
	int status = 0;
	pid_t pid = spawn(argv, -1, -1, &status);
	if (pid < 0)
		return -1;
	if (pid == 0)
		return status;
	/* a tool that hangs must not keep the daemon from starting */
	return reap_until(pid, now_ms() + LOAD_WAIT_MAX_MS);
}

void load_set_spawn(load_spawn_fn fn)
{
	g_spawn = fn;
}

void loads_reset(void)
{
	for (size_t i = 0; i < g_queue_count; i++) {
		load_queue &q = *g_queues[i];
		if (q.proc.pending)
			uloop_process_delete(&q.proc);
		if (q.retry.pending)
			uloop_timeout_cancel(&q.retry);
		job_drop(q);
		q.pending = 0;
		q.killed = q.tried = false;
		q.failures = 0;
	}
	g_queue_count = 0;
	g_stop_deadline = 0;
}
