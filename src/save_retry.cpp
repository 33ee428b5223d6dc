/* Saves in a child of their own and their retry (see save_retry.h). */
#include <sys/prctl.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <iterator>
#include <climits>
#include <sys/wait.h>
#include <unistd.h>

#include "filter.h"
#include "loads.h"
#include "save_retry.h"
#include "text.h"

namespace {

save_fork_fn g_fork;

/* The child writes its copy of the list and leaves: no uloop, no atexit
 * handler, no stdio buffer of the daemon's flushed twice. It is not tied
 * to the daemon's death: a save under way is finished, a whole file. */
pid_t fork_real(bool (*write)(void), int *status)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* told apart from a load child that has not run its tool yet */
		prctl(PR_SET_NAME, SAVE_CHILD_NAME);
		errno = 0;
		bool ok = write();
		int err = errno > 0 && errno < 256 ? errno : EIO;
		_exit(ok ? 0 : err);
	}
	return pid < 0 ? -1 : pid;
}

/* the outcome of a child's wait status, errno set to why it failed */
bool status_ok(int status)
{
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	errno = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
	return false;
}

void ended(save_state &s, int status)
{
	bool ok = status_ok(status);
	save_finish(s, ok);
	bool again = s.again;
	s.again = false;
	/* a change came while the child wrote: the list as it is now, at once
	 * (a failed save is retried with its delay, from the list of then) */
	if (ok && again && !s.timer->pending)
		uloop_timeout_set(s.timer, 0);
}

void child_cb(struct uloop_process *p, int status)
{
	ended(*container_of(p, save_state, proc), status);
}

/* the temporary files of the child the stop is about to kill */
struct {
	char path[4][PATH_MAX];
	unsigned count;
} g_orphans;

/* A save child still writing at the stop's deadline is frozen first, and
 * the temporary packages it holds open (".PACKAGE.uci-XXXXXX" beside the
 * package) are noted: killed, it could not remove them, and nothing else
 * would. */
void note_temporaries(pid_t pid)
{
	kill(pid, SIGSTOP);
	char dir[64];
	if (!format_text(dir, "/proc/%d/fd", (int)pid))
		return;
	DIR *d = opendir(dir);
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		char link[96], target[PATH_MAX];
		if (e->d_name[0] == '.' || !format_text(link, "%s/%s", dir, e->d_name))
			continue;
		ssize_t n = readlink(link, target, sizeof(target) - 1);
		if (n <= 0)
			continue;
		target[n] = '\0';
		const char *base = strrchr(target, '/');
		if (base && base[1] == '.' && strstr(base, ".uci-") && !strchr(base, ' ') &&
				g_orphans.count < std::size(g_orphans.path))
			copy_text(g_orphans.path[g_orphans.count++], target);
	}
	closedir(d);
}

/* the child's wait status; one that cannot be waited for counts as gone */
int reap_until(pid_t pid, int64_t deadline)
{
	g_orphans.count = 0;
	int status = load_reap_until(pid, deadline, note_temporaries);
	for (unsigned i = 0; i < g_orphans.count; i++)
		unlink(g_orphans.path[i]);
	g_orphans.count = 0;
	return status == -1 ? W_EXITCODE(ECHILD, 0) : status;
}

} // namespace

void save_start(save_state &s)
{
	if (s.proc.pending) {
		s.again = true;
		return;
	}
	/* every change ends in a save a second later: what a clean, a delete
	 * or a load freed goes back now, and the child copies less */
	memory_give_back();
	int status = 0;
	pid_t pid = (g_fork ? g_fork : fork_real)(s.write, &status);
	if (pid < 0) {
		/* no child now (no memory, no pids): tried again like a failed save */
		save_finish(s, false);
		return;
	}
	if (pid == 0) {
		ended(s, status);
		return;
	}
	s.proc.pid = pid;
	s.proc.cb = child_cb;
	uloop_process_add(&s.proc);
}

void save_finish(save_state &s, bool ok)
{
	if (ok) {
		if (s.failures)
			ULOG_NOTE("%s: saved again after %u failed tries\n", s.package, s.failures);
		s.failures = 0;
		return;
	}
	int err = errno;
	int delay = retry_delay_ms(s.failures);
	if (!s.failures)
		ULOG_ERR("%s: cannot save the list (%s); the package keeps its old content, "
			"trying again in %d s, then less often until it works\n", s.package,
			strerror(err), delay / 1000);
	s.failures++;
	uloop_timeout_set(s.timer, delay);
}

void saves_stop(std::span<save_state *const> saves, int wait_ms)
{
	int64_t deadline = load_now_ms() + wait_ms;
	for (save_state *s : saves) {
		if (!s->proc.pending)
			continue;
		uloop_process_delete(&s->proc);
		int status = reap_until(s->proc.pid, deadline);
		if (!status_ok(status))
			s->again = true; /* written below, here */
		else if (s->failures)
			save_finish(*s, true);
	}
	for (save_state *s : saves) {
		if (!s->timer->pending && !s->again)
			continue;
		uloop_timeout_cancel(s->timer);
		s->again = false;
		errno = 0;
		if (s->write()) {
			s->failures = 0;
			continue;
		}
		int err = errno ? errno : EIO;
		ULOG_ERR("%s: cannot save the list at the stop (%s); the package keeps its old "
			"content\n", s->package, strerror(err));
	}
}

void save_set_fork(save_fork_fn fn)
{
	g_fork = fn;
}
