/* Integration test harness (see harness.h) */
#include "harness.h"

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// Pid of the child started by daemon_start. Zero or below means no daemon is known. daemon_stop
// and daemon_running set it back to 0 once the child is collected, so a reaped pid, which the
// system may reuse, is not signalled later.
pid_t g_daemon;

// A variable that is set but empty counts as unset and gives the fallback.
const char *env_or(const char *name, const char *fallback)
{
	const char *v = getenv(name);
	return v && *v ? v : fallback;
}

std::string model_dir()
{
	return env_or("IPSET_MODEL", "/run/ipset-model");
}

std::string ipset_log_path()
{
	return env_or("IPSET_LOG", "/run/ipset.log");
}

std::string ipset_slow_path()
{
	return env_or("IPSET_SLOW", "/run/ipset-slow");
}

/* tests/sandbox: the sandbox's default files. */
std::string sandbox_dir()
{
	return env_or("SANDBOX_DIR", "");
}

// Follows the shell's convention: an exit status is returned as it is, a death by signal as 128
// plus the signal, so SIGKILL (9) gives 137. A negative result therefore can't be mistaken for
// either.
int status_of(int wstatus)
{
	if (WIFEXITED(wstatus))
		return WEXITSTATUS(wstatus);
	if (WIFSIGNALED(wstatus))
		return 128 + WTERMSIG(wstatus);
	return -1;
}

/* Waits for our child up to timeout_ms: its status, or -1 still running. */
int wait_child(pid_t pid, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		int ws;
		pid_t r = waitpid(pid, &ws, WNOHANG);
		if (r == pid)
			return status_of(ws);
		// An error such as ECHILD also ends the wait with -1, so that value doesn't prove the
		// child is still running.
		if (r < 0 && errno != EINTR)
			return -1;
		// The deadline is tested after waitpid, so even a timeout of 0 collects a child that has
		// already exited.
		if (now_ms() >= deadline)
			return -1;
		sleep_ms(10);
	}
}

/* Gone or a zombie: no longer does anything. */
bool process_gone(pid_t pid)
{
	// For a child of this process waitpid both detects and reaps the exit. For a process started
	// by someone else it fails, and /proc decides below.
	int ws;
	if (waitpid(pid, &ws, WNOHANG) == pid)
		return true;
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	if (stat.empty())
		return true;
	// The command name stands in parentheses and may hold a ')' itself, so the last one is
	// searched for. The state letter is two characters further: in "42 (ubusd) Z 1" the
	// parenthesis is at index 9 and the Z at 11.
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Gives 0 for a missing file, for text that is no number (atoi returns 0) and for a process that
// has ended. A pid file left behind by a killed server thus reads as "not running".
pid_t read_pid(const char *name)
{
	std::string text = read_file(run_dir() + "/" + name);
	pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
	if (pid <= 0 || process_gone(pid))
		return 0;
	return pid;
}

// No process to kill counts as success. The guard also matters for kill itself, where pid 0 means
// the caller's whole process group and -1 every process it may signal.
bool kill_and_wait(pid_t pid)
{
	if (pid <= 0)
		return true;
	kill(pid, SIGCONT);
	kill(pid, SIGKILL);
	return wait_until([pid] { return process_gone(pid); }, 5000, 5);
}

int open_output(const std::string &path, bool append)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
		      0644);
	if (fd < 0)
		fprintf(stderr, "harness: open %s: %s\n", path.c_str(), strerror(errno));
	return fd;
}

/* fork + exec, stdout to `out` and stderr to `err` (the same file when
 * empty), stdin from /dev/null; the pid or -1. */
pid_t spawn(const std::vector<std::string> &argv, const std::string &out, bool append,
	    const std::string &err = "")
{
	// Both files are opened before the fork, so a failure here reaches the caller as -1 and not as
	// a child that dies. With an empty err the two streams share one descriptor and so one file
	// offset, and neither overwrites the other.
	int ofd = open_output(out, append);
	int efd = err.empty() ? ofd : open_output(err, append);
	if (ofd < 0 || efd < 0) {
		if (ofd >= 0)
			close(ofd);
		if (efd >= 0)
			close(efd);
		return -1;
	}
	// The array only borrows the strings of argv, which live until exec replaces the child. execvp
	// wants pointers to non-const char, hence the cast, and a null pointer at the end.
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		if (null >= 0)
			dup2(null, 0);
		// The copies made by dup2 lack the close-on-exec flag and survive the exec, while ofd and
		// efd themselves close with it.
		dup2(ofd, 1);
		dup2(efd, 2);
		/* the test's own signal set-up must not leak into the child */
		signal(SIGPIPE, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		execvp(args[0], args.data());
		// Descriptor 2 is already redirected, so this message lands in the error file. The caller
		// has a valid pid by then and learns of the failed exec only from status 127.
		dprintf(2, "harness: exec %s: %s\n", args[0], strerror(errno));
		_exit(127);
	}
	close(ofd);
	if (efd != ofd)
		close(efd);
	if (pid < 0)
		fprintf(stderr, "harness: fork: %s\n", strerror(errno));
	return pid;
}

/* A shared lock on the recorder's model, so a read sees whole updates. */
struct model_lock {
	// Stays negative when the model directory doesn't exist, as after reset() has removed it. No
	// lock is held then, and the readers find no files and report no sets.
	int fd;
	model_lock()
	{
		std::string path = model_dir() + "/.lock";
		fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
		if (fd >= 0)
			while (flock(fd, LOCK_SH) < 0 && errno == EINTR)
				;
	}
	~model_lock()
	{
		// Closing the descriptor releases the flock, so the lock lasts exactly as long as the
		// object's scope.
		if (fd >= 0)
			close(fd);
	}
	// A copy would close the same descriptor a second time and could end the lock early.
	model_lock(const model_lock &) = delete;
	model_lock &operator=(const model_lock &) = delete;
};

/* libubus runs uloop_init, which takes SIGINT, SIGTERM and SIGCHLD where
 * they are still default; the harness never runs the loop, so give them
 * back: a test binary must stay killable, and a SIGCHLD handler without
 * SA_RESTART would break its blocking calls. */
void bus_init_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	uloop_init();
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	signal(SIGCHLD, SIG_DFL);
}

// Called by libubus for each reply message of the request that call() sends; req->priv is that
// call's result. Messages are joined by a newline: the counter is tested before it is raised, so
// the first message gets none and two messages read "a\nb".
void collect_reply(struct ubus_request *req, int, struct blob_attr *msg)
{
	auto *res = static_cast<call_result *>(req->priv);
	char *text = msg ? blobmsg_format_json(msg, true) : nullptr;
	if (res->replies++)
		res->reply += '\n';
	if (text) {
		res->reply += text;
		free(text);
	}
}

bool remove_tree(const std::string &path)
{
	// lstat doesn't follow a link, so a dangling symlink is still found and removed. A path that
	// doesn't exist is a success. The path goes into single quotes for the shell and must not
	// contain one.
	struct stat st;
	if (lstat(path.c_str(), &st) < 0)
		return errno == ENOENT;
	return sh("rm -rf '" + path + "'").status == 0;
}

} // namespace

// Guards reset(), which flushes firewall chains and destroys kernel sets: the variable must be
// set, and both the run and the configuration directory must exist.
bool in_sandbox()
{
	struct stat st;
	return getenv("SANDBOX_RUN") && stat(run_dir().c_str(), &st) == 0 &&
	       stat(config_dir, &st) == 0;
}

std::string run_dir()
{
	return env_or("SANDBOX_RUN", "/run/sandbox");
}

// Whether call_filter waits for the daemon's children after each call. Changed by
// settle_after_calls and set back to true by reset(), so one test's choice doesn't reach the next.
static bool g_settle = true;

// Brings the sandbox back to its starting state. Outside the sandbox it returns at once; otherwise
// a failed step is printed and the rest still run, with false returned at the end. The daemon is
// stopped first so that it can't write while things are cleared, and the chains are flushed before
// the sets are destroyed, because the kernel refuses to destroy a set that a rule still refers to.
bool reset()
{
	g_settle = true;
	bool ok = true;
	auto check = [&ok](bool step, const char *what) {
		if (!step) {
			fprintf(stderr, "harness: reset: %s failed\n", what);
			ok = false;
		}
	};
	if (!in_sandbox()) {
		fprintf(stderr, "harness: not inside tests/sandbox/sandbox.sh\n");
		return false;
	}
	if (daemon_running())
		daemon_stop();
	if (!bus_up())
		check(ubusd_start(), "starting ubusd");
	// A test may have left the network manager stopped by a signal, so a living one is told to
	// continue and only a missing one is started.
	pid_t nm = netmgr_pid();
	if (nm)
		kill(nm, SIGCONT);
	else
		check(netmgr_start(), "starting the network manager");
	/* a test may have taken a chain away: the include puts it back */
	check(sh("sh " + sandbox_dir() + "/../../openwrt/files/firewall.include").status == 0,
	      "hooking the chains");
	for (const char *chain : { "DOMAIN_FILTER", "NEW_MAC_FILTER", "NEW_IP_FILTER" })
		check(sh(std::string("iptables -w -F ") + chain).status == 0, chain);
	check(sh("ip6tables -w -F NEW_MAC_FILTER").status == 0, "NEW_MAC_FILTER (IPv6)");
	check(sh("ip6tables -w -F DOMAIN_FILTER").status == 0, "DOMAIN_FILTER (IPv6)");
	check(sh("iptables -w -t mangle -F DOMAIN_FILTER_DNS && "
		 "ip6tables -w -t mangle -F DOMAIN_FILTER_DNS").status == 0, "DOMAIN_FILTER_DNS");
	check(sh("for t in iptables ip6tables; do $t -w -F DOMAIN_FILTER_DNS_GUARD && "
		 "$t -w -t nat -F DOMAIN_FILTER_DNS_GUARD || exit 1; done").status == 0,
	      "DOMAIN_FILTER_DNS_GUARD");
	check(ipset_set_hash_dns(true), "giving the modelled kernel hash:dns back");
	/* a kernel set a test put into a placeholder is in use until flushed */
	check(sh("ipset destroy >/dev/null 2>&1; /usr/sbin/ipset flush && /usr/sbin/ipset destroy")
			      .status == 0,
	      "destroying the sets");
	{
		// The shared lock waits for a writer that holds an exclusive one, and the braces release
		// it right after the removal. The lock file itself goes with the directory.
		model_lock lock;
		check(remove_tree(model_dir()), "clearing the ipset model");
	}
	// Done after the ipset calls above, so nothing they may have recorded shows up in the next
	// test's log.
	check(unlink(ipset_log_path().c_str()) == 0 || errno == ENOENT, "clearing the ipset log");
	check(ipset_set_slow(0), "clearing the ipset slowness");
	check(remove_tree(work_dir), "removing the working directory");
	for (const char *pkg : { "domain_filter", "mac_filter", "ip_filter" })
		check(uci_remove(pkg), pkg);
	// With SANDBOX_DIR unset the name is empty and the path would start at the root, so that case
	// is reported as a failure and nothing is written.
	std::string dir = sandbox_dir();
	check(!dir.empty() && write_file(std::string(config_dir) + "/network",
					 read_file(dir + "/network.uci")),
	      "restoring /etc/config/network");
	check(netmgr_default_dump(), "restoring the dump");
	return ok;
}

/* ---- the daemon ---- */

bool daemon_start(const daemon_options &opt)
{
	if (daemon_running()) {
		fprintf(stderr, "harness: the daemon is already running\n");
		return false;
	}
	const char *daemon = getenv("SANDBOX_DAEMON");
	if (!daemon) {
		fprintf(stderr, "harness: SANDBOX_DAEMON is not set\n");
		return false;
	}
	// The wrapper's words come first and the daemon becomes their last argument. With a wrapper,
	// the pid kept in g_daemon is that of the wrapper's process, and it is the one that gets the
	// signals.
	std::vector<std::string> argv = opt.wrapper;
	argv.push_back(daemon);
	// A positive pid only says that the fork worked. If the exec fails, daemon_running() finds a
	// child that exited with 127.
	g_daemon = spawn(argv, run_dir() + "/daemon.out", opt.append_output,
			 run_dir() + "/daemon.err");
	return g_daemon > 0;
}

// Returns -2 when no daemon is known, -1 when it had to be killed after the timeout, and otherwise
// its exit status as status_of gives it. A daemon that has already exited but was not yet
// collected gives its own status too.
int daemon_stop(int timeout_ms)
{
	if (g_daemon <= 0)
		return -2;
	pid_t pid = g_daemon;
	// Forgotten before the waiting starts, so every way out below leaves the harness ready for
	// another daemon_start.
	g_daemon = 0;
	int ws;
	if (waitpid(pid, &ws, WNOHANG) == pid)
		return status_of(ws);
	// A stopped process doesn't act on SIGTERM until it is continued.
	kill(pid, SIGCONT);
	kill(pid, SIGTERM);
	int st = wait_child(pid, timeout_ms);
	if (st >= 0)
		return st;
	fprintf(stderr, "harness: the daemon did not stop in %d ms: killed\n", timeout_ms);
	kill(pid, SIGKILL);
	wait_child(pid, 5000);
	return -1;
}

// Has a side effect: an exited daemon is reaped here and forgotten, and daemon_stop then returns
// -2. A test that kills the daemon polls this until it is false, which also lets daemon_start run
// again.
bool daemon_running()
{
	if (g_daemon <= 0)
		return false;
	int ws;
	pid_t r = waitpid(g_daemon, &ws, WNOHANG);
	if (r == 0)
		return true;
	fprintf(stderr, "harness: the daemon exited on its own (status %d)\n",
		r == g_daemon ? status_of(ws) : -1);
	g_daemon = 0;
	return false;
}

pid_t daemon_pid()
{
	return daemon_running() ? g_daemon : 0;
}

std::string daemon_stdout()
{
	return read_file(run_dir() + "/daemon.out");
}

std::string daemon_stderr()
{
	return read_file(run_dir() + "/daemon.err");
}

std::vector<std::string> daemon_log()
{
	return split_lines(daemon_stderr());
}

bool wait_for_object(const char *path, int timeout_ms)
{
	bus_init_once();
	// Kept so that the settling below gets only what is left of the timeout: of 5000 ms with 1200
	// used on the lookup, 3800 remain, and at least 1.
	long long start = now_ms();
	bool found = wait_until(
		[path] {
			// Each attempt makes its own connection, so the wait also covers a bus that doesn't
			// accept connections yet.
			struct ubus_context *ctx = ubus_connect(nullptr);
			if (!ctx)
				return false;
			uint32_t id;
			bool found = ubus_lookup_id(ctx, path, &id) == 0;
			ubus_free(ctx);
			return found;
		},
		timeout_ms);
	/* the daemon's own object: its start-up loads (sets, mode rules) too */
	if (found && !strcmp(path, "domain_filter") && daemon_running())
		return loads_settled(std::max(1, timeout_ms - (int)(now_ms() - start)));
	return found;
}

// Counts the entries of /proc whose parent is the daemon. A child that has exited but was not yet
// reaped by the daemon still counts.
int daemon_children()
{
	pid_t daemon = daemon_pid();
	int n = 0;
	DIR *proc = opendir("/proc");
	// Without a daemon the count is 0, so loads_settled() also succeeds when the daemon is dead.
	// Callers that need it alive must check that themselves.
	if (!proc || !daemon)
		return proc ? (closedir(proc), 0) : 0;
	while (struct dirent *e = readdir(proc)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
		/* pid (comm) state ppid ...: comm may hold blanks and parentheses */
		size_t close = stat.rfind(')');
		if (close == std::string::npos)
			continue;
		int ppid = 0;
		char state;
		if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == daemon)
			n++;
	}
	closedir(proc);
	return n;
}

bool loads_settled(int timeout_ms)
{
	// A single count of 0 may fall between two children of a queue, so three polls in a row must
	// find none. Any child sets the run back, and the assignment's value 0 makes that poll false:
	// counts of 0, 0, 1, 0, 0, 0 settle at the sixth poll.
	int quiet = 0;
	return wait_until([&quiet] { return daemon_children() == 0 ? ++quiet >= 3 : (quiet = 0); },
		timeout_ms);
}

/* ---- bus calls ---- */

call_result call(const char *object, const char *method, const char *json, int timeout_ms)
{
	call_result res;
	bus_init_once();
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	// A null json sends an empty message. Text that doesn't parse is answered here with a parse
	// error and never reaches the bus.
	if (json && !blobmsg_add_json_from_string(&b, json)) {
		blob_buf_free(&b);
		res.status = UBUS_STATUS_PARSE_ERROR;
		return res;
	}
	struct ubus_context *ctx = ubus_connect(nullptr);
	if (!ctx) {
		blob_buf_free(&b);
		res.status = UBUS_STATUS_CONNECTION_FAILED;
		return res;
	}
	uint32_t id;
	res.status = ubus_lookup_id(ctx, object, &id);
	// The request is made only when the object was found; otherwise the lookup's status is
	// returned with an empty reply. ubus_invoke returns after the call is complete or timed out,
	// so a result on the stack can serve as the callback's target.
	if (res.status == 0)
		res.status = ubus_invoke(ctx, id, method, b.head, collect_reply, &res, timeout_ms);
	ubus_free(ctx);
	blob_buf_free(&b);
	return res;
}

void settle_after_calls(bool settle)
{
	g_settle = settle;
}

call_result call_filter(const char *method, const char *json, int timeout_ms)
{
	// The reply can arrive before the kernel is changed, so the wait below lets a test look at
	// chains and sets right after the call. Whether the wait succeeded isn't reported.
	call_result r = call("domain_filter", method, json, timeout_ms);
	/* what the call queued for the kernel (a flush, a mode's rules) */
	if (g_settle && daemon_running())
		loads_settled(3000);
	return r;
}

// Distinct texts of an exact length: (7, 5) gives "7.xxx" and (12, 3) gives "12.". len must be at
// least the digits plus one, since the subtraction is unsigned.
std::string numbered_text(size_t i, size_t len)
{
	std::string t = std::to_string(i) + ".";
	return t + std::string(len - t.size(), 'x');
}

// The low 24 bits of i fill the last three bytes: 258 is 0x000102 and gives 02:00:00:00:01:02.
// Values repeat from 16777216 on. The buffer holds 17 characters and the terminator.
std::string mac_text(size_t i)
{
	char mac[18];
	snprintf(mac, sizeof(mac), "02:00:00:%02X:%02X:%02X", unsigned(i >> 16 & 0xff),
		unsigned(i >> 8 & 0xff), unsigned(i & 0xff));
	return mac;
}

// A plain text search that relies on compact JSON, with no blank after the colon. A value ends at
// the first quote, so one with an escaped quote is cut there. For key "dns",
// {"dns":"a"},{"dns":"b"} gives a and b.
std::vector<std::string> text_values(const std::string &reply, const std::string &key)
{
	std::vector<std::string> v;
	std::string pat = "\"" + key + "\":\"";
	for (size_t at = reply.find(pat); at != std::string::npos; at = reply.find(pat, at)) {
		at += pat.size();
		size_t end = reply.find('"', at);
		v.push_back(reply.substr(at, end - at));
		at = end;
	}
	return v;
}

// Passes the text through the same library calls that format replies in call(), so an expected
// JSON can be compared with a reply as a string. Text that doesn't parse gives an empty string.
std::string json_compact(const char *json)
{
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	std::string out;
	if (blobmsg_add_json_from_string(&b, json)) {
		char *text = blobmsg_format_json(b.head, true);
		if (text) {
			out = text;
			free(text);
		}
	}
	blob_buf_free(&b);
	return out;
}

/* ---- shell ---- */

cmd_result sh(const std::string &cmdline)
{
	// Only standard output is captured; commands that want the error text as well add 2>&1
	// themselves.
	cmd_result res;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0)
		return res;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		signal(SIGPIPE, SIG_DFL);
		execl("/bin/sh", "sh", "-c", cmdline.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	// The parent must give up its write end, or the read loop would never see the end of the
	// output.
	close(fds[1]);
	if (pid < 0) {
		close(fds[0]);
		return res;
	}
	char buf[4096];
	// The output is drained before waitpid, so a command that writes more than the pipe holds
	// can't block forever. The loop ends when the last holder of the write end closes it, which
	// includes background processes that kept it.
	for (;;) {
		ssize_t n = read(fds[0], buf, sizeof(buf));
		if (n > 0)
			res.out.append(buf, static_cast<size_t>(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	close(fds[0]);
	int ws;
	while (waitpid(pid, &ws, 0) < 0)
		if (errno != EINTR)
			return res;
	res.status = status_of(ws);
	return res;
}

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text)
{
	std::vector<std::string> lines;
	while (!text.empty()) {
		size_t nl = text.find('\n');
		lines.emplace_back(text.substr(0, nl));
		if (nl == std::string_view::npos)
			break;
		text.remove_prefix(nl + 1);
	}
	return lines;
}

// The pattern may match anywhere in the text unless it is anchored. A pattern that doesn't compile
// counts as no match.
bool matches(const std::string &text, const char *ere)
{
	regex_t re;
	if (regcomp(&re, ere, REG_EXTENDED | REG_NOSUB) != 0)
		return false;
	bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
	regfree(&re);
	return found;
}

int count_containing(const std::vector<std::string> &lines, std::string_view needle)
{
	int n = 0;
	for (const auto &l : lines)
		if (l.find(needle) != std::string::npos)
			n++;
	return n;
}

/* ---- iptables ---- */

static const char *tool_of(ip_family family)
{
	return family == ip6 ? "ip6tables" : "iptables";
}

std::vector<std::string> chain_rules(const char *chain, ip_family family)
{
	// A failed listing comes back as one "error:" entry, so a missing chain can't pass for an
	// empty one. The line that declares the chain is dropped below; only its rules are returned,
	// in order.
	cmd_result r = sh(std::string(tool_of(family)) + " -w -S " + chain + " 2>&1");
	if (r.status != 0)
		return { "error: " + r.out };
	std::vector<std::string> rules;
	for (auto &l : split_lines(r.out))
		if (l.rfind("-A ", 0) == 0)
			rules.push_back(l);
	return rules;
}

std::vector<std::string> expected_rules(const char *chain, const std::vector<std::string> &rules,
					ip_family family)
{
	// The rules are loaded into this scratch chain and listed again, which yields them in the
	// tool's own spelling, ready to compare with chain_rules(). "iptables -A DOMAIN_FILTER -j
	// DROP" goes in as "-A HARNESS_EXPECT -j DROP" and comes out as "-A DOMAIN_FILTER -j DROP". A
	// rule the tool refuses becomes an "error:" entry.
	static const char scratch[] = "HARNESS_EXPECT";
	const std::string ipt = std::string(tool_of(family)) + " -w ";
	const std::string from = std::string("-A ") + chain + " ";
	const std::string to = std::string("-A ") + scratch + " ";
	std::vector<std::string> out;

	// Creating fails when an interrupted run left the chain behind; that is ignored, and the flush
	// empties it.
	sh(ipt + "-N " + scratch + " 2>/dev/null; " + ipt + "-F " + scratch);
	for (std::string rule : rules) {
		for (std::string_view tool : { "iptables ", "ip6tables " })
			if (rule.rfind(tool, 0) == 0)
				rule.erase(0, tool.size());
		if (rule.rfind(from, 0) == 0)
			rule = to + rule.substr(from.size());
		if (sh(ipt + rule + " 2>&1").status != 0)
			out.push_back("error: " + rule);
	}
	for (auto &l : chain_rules(scratch, family)) {
		if (l.rfind(to, 0) == 0)
			l = from + l.substr(to.size());
		out.push_back(l);
	}
	sh(ipt + "-F " + scratch + "; " + ipt + "-X " + scratch);
	return out;
}

// Lists IPv4 before IPv6 and puts the tool's name before each rule, so actual and expected lists
// from the two callers below line up.
template <class Rules>
static std::vector<std::string> both_families(Rules rules_of)
{
	std::vector<std::string> out;
	for (ip_family family : { ip4, ip6 })
		for (auto &l : rules_of(family))
			out.push_back(std::string(tool_of(family)) + " " + l);
	return out;
}

std::vector<std::string> chain_rules_both(const char *chain)
{
	return both_families([&](ip_family f) { return chain_rules(chain, f); });
}

std::vector<std::string> expected_rules_both(const char *chain,
					     const std::vector<std::string> &rules)
{
	return both_families([&](ip_family f) { return expected_rules(chain, rules, f); });
}

/* ---- the recording ipset ---- */

bool ipset_exists(const char *set)
{
	// Looks in the recorder's model, where each set has a file under .type; kernel_set_exists()
	// asks the kernel's real tool.
	model_lock lock;
	struct stat st;
	return stat((model_dir() + "/.type/" + set).c_str(), &st) == 0;
}

std::string ipset_type(const char *set)
{
	model_lock lock;
	std::string t = read_file(model_dir() + "/.type/" + set);
	return t.substr(0, t.find(' '));
}

std::vector<std::string> ipset_members(const char *set)
{
	model_lock lock;
	return split_lines(read_file(model_dir() + "/" + set));
}

std::vector<std::string> ipset_sets()
{
	// The names come in directory order, which isn't sorted.
	model_lock lock;
	std::vector<std::string> names;
	DIR *d = opendir((model_dir() + "/.type").c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			names.emplace_back(e->d_name);
	closedir(d);
	return names;
}

bool kernel_set_exists(const char *set)
{
	return sh(std::string("/usr/sbin/ipset list -n ") + set + " >/dev/null 2>&1").status == 0;
}

// Rebuilds the calls from the log. A line "ipset", alone or followed by a blank, opens a call; "|
// " lines are its input, "! " lines its errors and "status " its exit status. Lines before the
// first call are skipped, and the lock is held only while the file is read.
std::vector<ipset_call> ipset_log()
{
	std::vector<ipset_call> calls;
	std::string text;
	{
		model_lock lock;
		text = read_file(ipset_log_path());
	}
	for (const auto &l : split_lines(text)) {
		if (l.rfind("ipset", 0) == 0 && (l.size() == 5 || l[5] == ' ')) {
			calls.emplace_back();
			calls.back().cmdline = l;
		} else if (calls.empty()) {
			continue;
		} else if (l.rfind("| ", 0) == 0) {
			calls.back().input.push_back(l.substr(2));
		} else if (l.rfind("! ", 0) == 0) {
			calls.back().errors.push_back(l.substr(2));
		} else if (l.rfind("status ", 0) == 0) {
			calls.back().status = atoi(l.c_str() + 7);
		}
	}
	return calls;
}

bool ipset_set_slow(double seconds)
{
	if (seconds <= 0)
		return unlink(ipset_slow_path().c_str()) == 0 || errno == ENOENT;
	char text[32];
	snprintf(text, sizeof(text), "%.3f\n", seconds);
	return write_file(ipset_slow_path(), text);
}

// An empty marker file stands for a kernel without the type, and no file for one that knows it.
// Taking away a marker that isn't there is a success.
bool ipset_set_hash_dns(bool known)
{
	std::string path = env_or("IPSET_NO_HASH_DNS", "/run/ipset-no-hash-dns");
	if (known)
		return unlink(path.c_str()) == 0 || errno == ENOENT;
	return write_file(path, "");
}

std::vector<std::string> kernel_set_members(const char *set)
{
	auto r = sh(std::string("/usr/sbin/ipset list ") + set + " 2>/dev/null");
	std::vector<std::string> members;
	bool in = false;
	for (const auto &l : split_lines(r.out)) {
		// Keeps the first word of each line after "Members:", so an entry with a timeout is
		// reduced to its address. A missing set gives an empty list, just as an empty set does;
		// kernel_set_exists() tells them apart.
		if (in && !l.empty())
			members.push_back(l.substr(0, l.find(' ')));
		else if (l == "Members:")
			in = true;
	}
	return members;
}

/* ---- files and UCI ---- */

std::string read_file(const std::string &path, bool *ok)
{
	// The text alone doesn't tell a missing file from an empty one; ok does. After a read error
	// the part already read is returned with ok set to false.
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (ok)
		*ok = fd >= 0;
	if (fd < 0)
		return text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n > 0) {
			text.append(buf, static_cast<size_t>(n));
		} else if (n == 0 || errno != EINTR) {
			if (n < 0 && ok)
				*ok = false;
			break;
		}
	}
	close(fd);
	return text;
}

bool write_file(const std::string &path, std::string_view text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = true;
	// write may take only part of the text, so the loop goes on with the rest. The file was
	// truncated on opening, so a reader can meet it half written, which is why netmgr_set_dump
	// renames a finished file into place.
	while (!text.empty()) {
		ssize_t n = write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			ok = false;
			break;
		}
		text.remove_prefix(static_cast<size_t>(n));
	}
	return close(fd) == 0 && ok;
}

std::string uci_read(const char *package, bool *ok)
{
	return read_file(std::string(config_dir) + "/" + package, ok);
}

bool uci_write(const char *package, std::string_view text)
{
	return write_file(std::string(config_dir) + "/" + package, text);
}

bool uci_remove(const char *package)
{
	return unlink((std::string(config_dir) + "/" + package).c_str()) == 0 || errno == ENOENT;
}

/* ---- network manager ---- */

bool netmgr_set_dump(std::string_view json)
{
	/* a new file renamed into place: a call never reads half a dump */
	std::string path = run_dir() + "/netmgr.json", tmp = path + ".new";
	return write_file(tmp, json) && rename(tmp.c_str(), path.c_str()) == 0;
}

bool netmgr_default_dump()
{
	std::string dir = sandbox_dir();
	bool ok;
	std::string json = read_file(dir + "/netmgr-dump.json", &ok);
	return !dir.empty() && ok && netmgr_set_dump(json);
}

int netmgr_calls()
{
	// The log is appended to across restarts and reset() doesn't clear it, so a test has to
	// compare the counts before and after its step.
	return count_containing(split_lines(read_file(run_dir() + "/netmgr.log")), "netmgr: dump");
}

pid_t netmgr_pid()
{
	return read_pid("netmgr.pid");
}

bool netmgr_stop()
{
	return kill_and_wait(netmgr_pid());
}

bool netmgr_start(int timeout_ms)
{
	// A manager that already runs is a success and no second one is started.
	const char *netmgr = getenv("SANDBOX_NETMGR");
	if (!netmgr || netmgr_pid())
		return netmgr_pid() != 0;
	pid_t pid = spawn({ netmgr, "-s", bus_socket, run_dir() + "/netmgr.json" },
			  run_dir() + "/netmgr.log", true);
	if (pid <= 0)
		return false;
	write_file(run_dir() + "/netmgr.pid", std::to_string(pid) + "\n");
	return wait_for_object("network.interface", timeout_ms);
}

/* ---- ubusd ---- */

pid_t ubusd_pid()
{
	return read_pid("ubusd.pid");
}

bool ubusd_kill()
{
	// A dead process isn't enough: the wait goes on until the socket no longer accepts
	// connections.
	return kill_and_wait(ubusd_pid()) && wait_until([] { return !bus_up(); }, 5000);
}

bool ubusd_start(int timeout_ms)
{
	const char *ubusd = getenv("SANDBOX_UBUSD");
	if (!ubusd)
		return false;
	// The result is ignored because the directory may already exist.
	mkdir("/var/run/ubus", 0755);
	pid_t pid = spawn({ ubusd, "-s", bus_socket }, run_dir() + "/ubusd.log", true);
	if (pid <= 0)
		return false;
	write_file(run_dir() + "/ubusd.pid", std::to_string(pid) + "\n");
	return wait_until(bus_up, timeout_ms);
}

bool bus_up()
{
	// Connecting is the test, not the socket file's presence: the file outlives a killed ubusd,
	// but a connection to it is refused.
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", bus_socket);
	bool up = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
	close(fd);
	return up;
}

/* ---- time ---- */

long long now_ms()
{
	// The monotonic clock isn't moved by changes of the system time, so deadlines built on it
	// hold.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
	// 1250 ms become 1 s and 250000000 ns. When a signal interrupts the sleep, nanosleep stores
	// the remaining time in the same variable and the loop sleeps only that.
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
}

/* ---- the DNS lab ---- */

namespace {

pid_t g_lab_echo;

std::string lab_path(const char *name)
{
	return run_dir() + "/" + name;
}

// Moves the calling thread into a namespace made by "ip netns add". Sockets that are already open
// stay in the one they were created in.
bool enter_netns(const char *name)
{
	int fd = open((std::string("/run/netns/") + name).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = setns(fd, CLONE_NEWNET) == 0;
	close(fd);
	return ok;
}

/* In "wan", for at most three minutes: echoes what each connection sends,
 * on lab_port and lab_dot_port of every address of both families. */
pid_t start_lab_echo()
{
	// The parent leaves here with the child's pid, or with -1 when the fork failed. The rest runs
	// in the child, which never returns from this function.
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	// SIGALRM ends the process by default, so a test that dies without dns_lab_stop leaves no
	// server behind for long.
	alarm(180);
	if (!enter_netns("wan"))
		_exit(2);
	std::vector<pollfd> fds;
	for (int port : { lab_port, lab_dot_port })
	for (int family : { AF_INET, AF_INET6 }) {
		int s = socket(family, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_storage a = {};
		socklen_t len;
		if (family == AF_INET) {
			auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
			a4->sin_family = AF_INET;
			a4->sin_port = htons(static_cast<uint16_t>(port));
			len = sizeof(*a4);
		} else {
			// Without this the IPv6 wildcard socket would also claim the port for IPv4 and collide
			// with the other listener.
			setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
			auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
			a6->sin6_family = AF_INET6;
			a6->sin6_port = htons(static_cast<uint16_t>(port));
			len = sizeof(*a6);
		}
		if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(s, 16) != 0)
			_exit(3);
		fds.push_back({ s, POLLIN, 0 });
	}
	// The listeners, two ports in two families, stay at the front of the list; accepted
	// connections are appended behind them.
	const size_t listeners = fds.size();
	for (;;) {
		if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
			_exit(4);
		// Runs from the end so that erasing an entry only shifts those already visited. New
		// connections are accepted after this loop and wait for the next poll.
		for (size_t i = fds.size(); i-- > listeners;) {
			if (!fds[i].revents)
				continue;
			char buf[256];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n <= 0 || write(fds[i].fd, buf, static_cast<size_t>(n)) != n) {
				close(fds[i].fd);
				fds.erase(fds.begin() + static_cast<long>(i));
			}
		}
		for (size_t i = 0; i < listeners; i++) {
			if (!(fds[i].revents & POLLIN))
				continue;
			int c = accept(fds[i].fd, nullptr, nullptr);
			if (c >= 0)
				fds.push_back({ c, POLLIN, 0 });
		}
	}
}

} // namespace

bool dns_lab_start(const std::vector<lab_name> &names, const lab_options &opt)
{
	std::string upstream_answers, wan_addrs;
	// A name without a target becomes an --address option, which dnsmasq also applies to its
	// subdomains. One with a target becomes a CNAME to a host record that holds the addresses.
	// Each address is also put on the loopback of "wan", where the echo server answers for it.
	for (const auto &n : names) {
		if (n.target.empty())
			upstream_answers += " --address=/" + n.name + "/" + n.v4 + " --address=/" +
					    n.name + "/" + n.v6;
		else
			upstream_answers += " --host-record=" + n.target + "," + n.v4 + "," + n.v6 +
					    " --cname=" + n.name + "," + n.target;
		wan_addrs += "ip -n wan addr add " + n.v4 + "/32 dev lo\n"
			     "ip -n wan addr add " + n.v6 + "/128 dev lo nodad\n";
	}
	const std::string net = std::string() +
		"set -e\n"
		"sysctl -qw net.ipv4.ip_forward=1\n"
		"sysctl -qw net.ipv6.conf.all.forwarding=1\n"
		"ip netns add lan\n"
		"ip netns add wan\n"
		/* no duplicate address detection on the new links: IPv6 works at once */
		"for h in lan wan; do ip netns exec $h sysctl -qw net.ipv6.conf.default.accept_dad=0; done\n"
		"sysctl -qw net.ipv6.conf.default.accept_dad=0\n"
		"ip link add rl type veth peer name cl netns lan\n"
		"ip link add rw type veth peer name wanif netns wan\n"
		"ip addr add 192.0.2.1/24 dev rl\n"
		"ip addr add 2001:db8:1::1/64 dev rl nodad\n"
		"ip addr add 198.51.100.1/24 dev rw\n"
		"ip addr add 2001:db8:2::1/64 dev rw nodad\n"
		"ip link set rl up\n"
		"ip link set rw up\n"
		"ip -n lan addr add 192.0.2.2/24 dev cl\n"
		"ip -n lan addr add 2001:db8:1::2/64 dev cl nodad\n"
		"ip -n wan addr add 198.51.100.2/24 dev wanif\n"
		"ip -n wan addr add 2001:db8:2::2/64 dev wanif nodad\n"
		"for h in lan wan; do ip -n $h link set lo up; done\n"
		"ip -n lan link set cl up\n"
		"ip -n wan link set wanif up\n"
		"ip -n lan route add default via 192.0.2.1 dev cl\n"
		"ip -n lan -6 route add default via 2001:db8:1::1 dev cl\n"
		"ip -n wan route add default via 198.51.100.1 dev wanif\n"
		"ip -n wan -6 route add default via 2001:db8:2::1 dev wanif\n"
		"ip route add 203.0.113.0/24 via 198.51.100.2 dev rw\n"
		"ip -6 route add 2001:db8:3::/64 via 2001:db8:2::2 dev rw\n" +
		wan_addrs +
		"mkdir -p " + lab_dnsmasq_dir + "\n"
		/* the upstream: fixed answers, cached by the router for 300 s */
		"ip netns exec wan /usr/sbin/dnsmasq --no-resolv --no-hosts --bind-interfaces"
		" --listen-address=198.51.100.2 --listen-address=2001:db8:2::2 --local-ttl=300"
		" --pid-file=" + lab_path("upstream.pid") +
		upstream_answers + "\n";
	/* the router's init script as the daemon runs it: stop, then start
	 * again with the same options */
	const std::string script = std::string() +
		"#!/bin/sh\n"
		"pidf=" + lab_path("dnsmasq.pid") + "\n"
		"if [ \"$1\" = restart ]; then\n"
		"\techo restart >>" + lab_path("dnsmasq.restarts") + "\n"
		"\tpid=$(cat \"$pidf\" 2>/dev/null) && kill \"$pid\" 2>/dev/null &&\n"
		"\t\tfor i in $(seq 250); do kill -0 \"$pid\" 2>/dev/null || break; sleep 0.02; done\n"
		"fi\n"
		"exec /usr/sbin/dnsmasq --no-resolv --no-hosts --bind-interfaces"
		" --listen-address=" + lab_router4 + " --listen-address=" + lab_router6 +
		" --server=" + lab_upstream4 +
		" --conf-dir=" + lab_dnsmasq_dir + " --pid-file=\"$pidf\"" +
		(opt.log_queries ? " --log-queries" : "") +
		" --log-facility=" + lab_dnsmasq_log + "\n";
	// The parentheses run the commands in a subshell, where "set -e" stops at the first failure;
	// its message is printed below.
	auto r = sh("(" + net + ") 2>&1");
	if (r.status != 0) {
		fprintf(stderr, "harness: the DNS lab: %s\n", r.out.c_str());
		return false;
	}
	std::string restart = lab_path("router-dnsmasq");
	if (!write_file(restart, script) || chmod(restart.c_str(), 0755) != 0)
		return false;
	// Any argument other than "restart" goes straight to dnsmasq without adding to the restart
	// count. dnsmasq puts itself in the background, so the script returns once it is set up.
	r = sh(restart + " start 2>&1");
	if (r.status != 0) {
		fprintf(stderr, "harness: the router's dnsmasq: %s\n", r.out.c_str());
		return false;
	}
	g_lab_echo = start_lab_echo();
	/* the echo server listens once a first connection goes through */
	return g_lab_echo > 0 && !names.empty() &&
	       wait_until([&] { return lab_connects(names[0].v4.c_str(), 200); }, 5000) &&
	       wait_until([&] { return lab_connects(names[0].v6.c_str(), 200); }, 8000);
}

void dns_lab_stop()
{
	// Also works after a start that failed halfway: what isn't there is passed over and the
	// commands' failures are ignored. The restart record is removed so that the next lab counts
	// from 0.
	if (g_lab_echo > 0)
		kill_and_wait(g_lab_echo);
	g_lab_echo = 0;
	for (const char *pid : { "dnsmasq.pid", "upstream.pid" })
		sh("kill $(cat " + lab_path(pid) + ") 2>/dev/null");
	/* the veth pairs go with the namespaces */
	sh("ip netns del lan; ip netns del wan; rm -f " + lab_path("dnsmasq.restarts"));
}

bool lab_dnsmasq_running()
{
	return sh("kill -0 $(cat " + lab_path("dnsmasq.pid") + ") 2>/dev/null").status == 0;
}

pid_t lab_dnsmasq_pid()
{
	// Gives the pid the file names without checking that the process lives; lab_dnsmasq_running()
	// does that. A missing file gives 0.
	bool ok = false;
	std::string pid = read_file(lab_path("dnsmasq.pid"), &ok);
	return ok ? static_cast<pid_t>(atoi(pid.c_str())) : 0;
}

int lab_dnsmasq_restarts()
{
	// The script adds one line per restart, so the number of lines is the count, and a missing
	// file means none.
	return static_cast<int>(split_lines(read_file(lab_path("dnsmasq.restarts"))).size());
}

std::vector<std::string> lab_lookup(const char *name, const char *type)
{
	return lab_lookup_at(lab_router4, name, type);
}

std::vector<std::string> lab_lookup_at(const char *server, const char *name, const char *type,
				       bool tcp)
{
	// One try with a two-second limit, asked from the client's namespace. Without an answer the
	// list is empty, as the lines dig starts with ';' are dropped below.
	auto r = sh(std::string("ip netns exec lan dig +short +tries=1 +time=2 ") +
		    (tcp ? "+tcp @" : "@") + server + " " + name + " " + type + " 2>/dev/null");
	std::vector<std::string> addrs;
	for (auto &l : split_lines(r.out))
		/* CNAMEs end in a dot, addresses never do */
		if (!l.empty() && l[0] != ';' && l.back() != '.')
			addrs.push_back(l);
	return addrs;
}

long kernel_set_timeout(const char *set, const char *addr)
{
	auto r = sh(std::string("/usr/sbin/ipset list ") + set + " 2>/dev/null");
	for (auto &l : split_lines(r.out)) {
		// The word after the address is part of the prefix, so an address that merely begins a
		// longer one doesn't match it. A missing set, a missing entry and an entry without a
		// timeout all give -1.
		std::string head = std::string(addr) + " timeout ";
		if (l.rfind(head, 0) == 0)
			return atol(l.c_str() + head.size());
	}
	return -1;
}

bool lab_send_udp(const char *from, const std::string &payload, int port)
{
	sockaddr_storage src = {}, dst = {};
	socklen_t len;
	// Two views of the same storage, one per family. The text of "from" decides which is used, and
	// the family written through that view is read back as ss_family when the socket is made.
	auto *s4 = reinterpret_cast<sockaddr_in *>(&src);
	auto *s6 = reinterpret_cast<sockaddr_in6 *>(&src);
	auto *d4 = reinterpret_cast<sockaddr_in *>(&dst);
	auto *d6 = reinterpret_cast<sockaddr_in6 *>(&dst);
	if (inet_pton(AF_INET, from, &s4->sin_addr) == 1) {
		s4->sin_family = d4->sin_family = AF_INET;
		// The source port is that of a DNS server, so the datagram looks like an answer on its way
		// to the client and meets the rules for --sport 53. "from" must be an address that "wan"
		// has, or the bind fails.
		s4->sin_port = htons(53);
		d4->sin_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET, lab_client4, &d4->sin_addr);
		len = sizeof(*s4);
	} else if (inet_pton(AF_INET6, from, &s6->sin6_addr) == 1) {
		s6->sin6_family = d6->sin6_family = AF_INET6;
		s6->sin6_port = htons(53);
		d6->sin6_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET6, lab_client6, &d6->sin6_addr);
		len = sizeof(*s6);
	} else {
		return false;
	}
	int s = lab_socket("wan", src.ss_family, SOCK_DGRAM);
	if (s < 0)
		return false;
	int one = 1;
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	bool ok = bind(s, reinterpret_cast<sockaddr *>(&src), len) == 0 &&
		  sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&dst),
			 len) == static_cast<ssize_t>(payload.size());
	close(s);
	return ok;
}

// A socket belongs to the namespace it is created in, so the thread enters the other one just for
// that call and goes straight back. The caller owns the descriptor.
int lab_socket(const char *netns, int domain, int type)
{
	int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (self < 0)
		return -1;
	int s = -1;
	if (enter_netns(netns))
		s = socket(domain, type | SOCK_CLOEXEC, 0);
	bool back = setns(self, CLONE_NEWNET) == 0;
	close(self);
	// Going on would run the later commands, firewall changes among them, in the wrong namespace,
	// so the process ends here.
	if (!back) {
		fprintf(stderr, "harness: cannot return to the sandbox's namespace\n");
		abort();
	}
	return s;
}

// Returns the length that connect and bind need for the family, or 0 when the text is an address
// of neither.
socklen_t lab_address(const char *addr, int port, sockaddr_storage &a)
{
	a = {};
	auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
	auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
	if (inet_pton(AF_INET, addr, &a4->sin_addr) == 1) {
		a4->sin_family = AF_INET;
		a4->sin_port = htons(static_cast<uint16_t>(port));
		return sizeof(*a4);
	}
	if (inet_pton(AF_INET6, addr, &a6->sin6_addr) == 1) {
		a6->sin6_family = AF_INET6;
		a6->sin6_port = htons(static_cast<uint16_t>(port));
		return sizeof(*a6);
	}
	return 0;
}

int lab_connect(const char *addr, int timeout_ms, int port)
{
	sockaddr_storage a;
	socklen_t len = lab_address(addr, port, a);
	if (!len)
		return -1;
	/* the socket is made in the client's namespace and keeps it */
	int s = lab_socket("lan", a.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
	if (s < 0)
		return -1;
	int err = 0;
	socklen_t elen = sizeof(err);
	pollfd p = { s, POLLOUT, 0 };
	// The connect doesn't block: poll waits until the socket is writable or the time is up, and
	// SO_ERROR then holds the real outcome. Dropped packets end in the timeout, a refusal in an
	// error. A socket that is returned stays non-blocking and is the caller's to close.
	if ((connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0 && errno != EINPROGRESS) ||
	    poll(&p, 1, timeout_ms) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
	    err != 0) {
		close(s);
		return -1;
	}
	return s;
}

bool lab_connects(const char *addr, int timeout_ms, int port)
{
	int s = lab_connect(addr, timeout_ms, port);
	if (s >= 0)
		close(s);
	return s >= 0;
}

// Sends one byte over an open connection and expects it back within a second, so it shows whether
// an established connection still passes. Nothing unread may be left on the socket, or the byte
// read would be an old one.
bool lab_echoes(int fd)
{
	char c = 'x';
	if (write(fd, &c, 1) != 1)
		return false;
	pollfd p = { fd, POLLIN, 0 };
	return poll(&p, 1, 1000) == 1 && read(fd, &c, 1) == 1 && c == 'x';
}

} // namespace harness
