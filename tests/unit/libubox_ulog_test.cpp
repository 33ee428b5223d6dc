// libubox stand-in: ulog's stdio channel and its default channel. Each
// case runs in a fresh copy of this program (never-opened state, own
// stderr), selected by ULOG_CASE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "exec_built.h"

extern "C" {
#include <libubox/ulog.h>
}

namespace {

int run_case(const char *name)
{
	if (!strcmp(name, "stdio-ident")) {
		ulog_open(ULOG_STDIO, LOG_DAEMON, "mydaemon");
		ULOG_ERR("error %d\n", 1);
		ULOG_WARN("warn no newline");
		ULOG_NOTE("note\n");
		ULOG_INFO("info\n");
		ulog(LOG_DEBUG, "debug\n");
		ulog_threshold(LOG_WARNING);
		ULOG_INFO("info hidden\n");
		ULOG_WARN("warn shown\n");
	} else if (!strcmp(name, "stdio-no-ident")) {
		ulog_open(ULOG_STDIO, LOG_DAEMON, NULL);
		ULOG_INFO("no ident\n");
	} else if (!strcmp(name, "never-opened")) {
		ULOG_INFO("defaults\n");
	} else if (!strcmp(name, "buffered-stderr") || !strcmp(name, "line-buffered-stderr")) {
		// ulog does not flush: what a buffered stderr holds is lost
		// when the process dies without flushing; a line-buffered one
		// has passed on every finished line
		static char buf[4096];
		setvbuf(stderr, buf, name[0] == 'l' ? _IOLBF : _IOFBF, sizeof(buf));
		ulog_open(ULOG_STDIO, LOG_DAEMON, "d");
		ULOG_ERR("x %d\n", 1);
		ULOG_INFO("%s", std::string(3000, 'y').c_str());
		_exit(0);
	} else if (!strcmp(name, "reopen")) {
		ulog_open(ULOG_STDIO, LOG_DAEMON, "one");
		ULOG_INFO("a\n");
		ulog_close();
		ULOG_INFO("b\n");
		ulog_open(ULOG_STDIO, LOG_DAEMON, "two");
		ULOG_INFO("c\n");
	} else {
		return 2;
	}
	return 0;
}

struct outcome {
	int status = -1;
	std::string err;
};

// Runs a case in a child; stdout goes to /dev/null or to a pty.
outcome run_child(const char *name, bool stdout_tty)
{
	outcome o;
	// this program's file, to start again (through the emulator in a cross
	// build: there /proc/self/exe itself is the emulator's)
	char self[PATH_MAX];
	ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (len <= 0)
		return o;
	self[len] = '\0';

	int errpipe[2];
	if (pipe(errpipe) != 0)
		return o;

	int master = -1, slave = -1;
	if (stdout_tty && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		return o;

	pid_t pid = fork();
	if (pid == 0) {
		int out = stdout_tty ? slave : open("/dev/null", O_WRONLY);
		dup2(out, 1);
		dup2(errpipe[1], 2);
		close(errpipe[0]);
		setenv("ULOG_CASE", name, 1);
		unsetenv("PREINIT");
		exec_built(self, {"ulog_case"});
		_exit(127);
	}
	close(errpipe[1]);
	if (slave >= 0)
		close(slave);
	char buf[4096];
	ssize_t n;
	while ((n = read(errpipe[0], buf, sizeof(buf))) > 0)
		o.err.append(buf, n);
	close(errpipe[0]);
	waitpid(pid, &o.status, 0);
	if (master >= 0)
		close(master);
	return o;
}

TEST(Ulog, StdioChannel)
{
	struct {
		const char *name;
		bool tty;
		std::string err;
	} cases[] = {
		{"stdio-ident", false,
		 "mydaemon: error 1\nmydaemon: warn no newlinemydaemon: note\nmydaemon: info\n"
		 "mydaemon: debug\nmydaemon: warn shown\n"},
		{"stdio-no-ident", false, "no ident\n"},
		{"never-opened", false, ""},	// default channel is syslog
		{"never-opened", true, "defaults\n"},	// terminal: stderr, no prefix
		{"buffered-stderr", false, ""},
		{"line-buffered-stderr", false, "d: x 1\n"},
		{"reopen", false, "one: a\none: b\ntwo: c\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + (c.tty ? " (tty)" : ""));
		outcome o = run_child(c.name, c.tty);
		ASSERT_TRUE(WIFEXITED(o.status));
		EXPECT_EQ(WEXITSTATUS(o.status), 0);
		EXPECT_EQ(o.err, c.err);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (const char *c = getenv("ULOG_CASE"))
		return run_case(c);

	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
