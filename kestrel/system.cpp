/* Shell commands and the clock. */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrel.h"

/* Only async-signal-safe calls: the child of a fork runs here. */
static void close_inherited_fds(void)
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
		return;
#endif
	struct rlimit rl;
	long max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ?
		(long)rl.rlim_cur : 65536;
	for (long fd = 3; fd < max; fd++)
		close((int)fd);
}

static void reset_signals(void)
{
	/* a shell cannot undo a disposition ignored at its start (POSIX), and
	 * the daemon's mask must not block signals of the commands */
	struct sigaction dfl;
	memset(&dfl, 0, sizeof(dfl));
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			sigaction(sig, &dfl, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

int do_system(const char *cmdline)
{
	if (!cmdline)
		return -1;
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		reset_signals();
		/* the bus socket and files of the daemon stay out of commands
		 * that outlive it in the background */
		close_inherited_fds();
		execl("/bin/sh", "sh", "-c", cmdline, (char *)nullptr);
		_exit(127);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

int get_now_tm(struct tm *tm)
{
	time_t now = time(nullptr);
	if (!tm || now == (time_t)-1 || !localtime_r(&now, tm))
		return -1;
	return 0;
}
