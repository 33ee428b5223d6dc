/* The domain filter's way of matching: the options, the probe for hash:dns,
 * the dnsmasq file and the argv of the resolver way's commands. */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "domain.h"
#include "resolver.h"
#include "text.h"
#include "ubox.h"

/* ---- options ------------------------------------------------------- */

static const struct {
	const char *text;
	int match;
} match_names[] = {
	{ "auto", MATCH_AUTO },
	{ "kernel", MATCH_KERNEL },
	{ "resolver", MATCH_RESOLVER },
};

void resolver_opts_load(resolver_opts &o, struct uci_package *p)
{
	o = {};
	o.match = MATCH_AUTO;
	copy_text(o.conf_path, RESOLVER_CONF_DEFAULT);
	copy_text(o.restart_cmd, RESOLVER_RESTART_DEFAULT);
	if (!p)
		return;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		if (strcmp(s->type, "save") || strcmp(e->name, "param"))
			continue;
		struct uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			struct uci_option *opt = uci_to_option(oe);
			if (opt->type != UCI_TYPE_STRING)
				continue;
			const char *v = opt->v.string;
			if (!strcmp(oe->name, "match")) {
				copy_text(o.match_text, v);
				o.match = MATCH_AUTO;
				o.match_bad = true;
				for (const auto &m : match_names)
					if (!strcmp(v, m.text)) {
						o.match = m.match;
						o.match_bad = false;
					}
			} else if (!strcmp(oe->name, "dnsmasq_conf")) {
				size_t len = strlen(v);
				/* a relative path would depend on the daemon's cwd */
				bool ok = v[0] == '/' && v[len - 1] != '/' && len < sizeof(o.conf_path);
				o.conf_given = true;
				copy_text(o.conf_path, ok ? v : RESOLVER_CONF_DEFAULT);
			} else if (!strcmp(oe->name, "dnsmasq_restart")) {
				bool ok = strspn(v, " \t") < strlen(v) && strlen(v) < sizeof(o.restart_cmd);
				o.restart_given = true;
				copy_text(o.restart_cmd, ok ? v : RESOLVER_RESTART_DEFAULT);
			}
		}
	}
}

void resolver_opts_save(const resolver_opts &o, struct direct_uci *h)
{
	if (o.match_text[0])
		direct_uci_add_option(h, "option", "match", o.match_text, 0);
	if (o.conf_given)
		direct_uci_add_option(h, "option", "dnsmasq_conf", o.conf_path, 0);
	if (o.restart_given)
		direct_uci_add_option(h, "option", "dnsmasq_restart", o.restart_cmd, 0);
}

/* ---- commands ------------------------------------------------------ */

/* The child of a fork: output to `out_fd` (or /dev/null), nothing else of
 * the daemon's open files, default signals. */
static void child_exec(const char *const argv[], int out_fd)
{
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(out_fd >= 0 ? out_fd : null, 1);
		dup2(null, 2);
	}
	for (int fd = 3; fd < 1024; fd++)
		close(fd);
	execvp(argv[0], const_cast<char *const *>(argv));
	_exit(127);
}

static int child_wait(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

/* The words are the constants of this file, none of which a shell would
 * read otherwise than written, so they go through the support library's
 * command runner as one line, like the daemon's other commands. */
int resolver_run_argv(const char *const argv[])
{
	char line[512];
	size_t len = 0;
	for (size_t i = 0; argv[i]; i++) {
		int n = snprintf(line + len, sizeof(line) - len, "%s%s", i ? " " : "", argv[i]);
		if (n < 0 || (size_t)n >= sizeof(line) - len)
			return -1;
		len += (size_t)n;
	}
	return do_system(line);
}

resolver_run_fn resolver_run = resolver_run_argv;

int resolver_choose_way(const resolver_opts &o, const char **why)
{
	static const char *const probe[] = { "ipset", "-exist", "create", RESOLVER_PROBE_SET,
		"hash:dns", nullptr };
	static const char *const unprobe[] = { "ipset", "destroy", RESOLVER_PROBE_SET, nullptr };
	if (o.match == MATCH_KERNEL) {
		*why = "match 'kernel' in UCI";
		return DOMAIN_WAY_KERNEL;
	}
	if (o.match == MATCH_RESOLVER) {
		*why = "match 'resolver' in UCI";
		return DOMAIN_WAY_RESOLVER;
	}
	if (resolver_run(probe) == 0) {
		resolver_run(unprobe);
		*why = "match 'auto': the kernel knows hash:dns";
		return DOMAIN_WAY_KERNEL;
	}
	*why = "match 'auto': the kernel has no hash:dns";
	return DOMAIN_WAY_RESOLVER;
}

bool dnsmasq_has_ipset(std::string_view text)
{
	static constexpr std::string_view head = "Compile time options:";
	size_t at = text.find(head);
	if (at == std::string_view::npos)
		return false;
	std::string_view line = text.substr(at + head.size());
	line = line.substr(0, line.find('\n'));
	while (!line.empty()) {
		size_t start = line.find_first_not_of(" \t");
		if (start == std::string_view::npos)
			break;
		line.remove_prefix(start);
		size_t end = line.find_first_of(" \t");
		if (line.substr(0, end) == "ipset")
			return true;
		if (end == std::string_view::npos)
			break;
		line.remove_prefix(end);
	}
	return false;
}

size_t resolver_command_argv(const char *cmd, char *buf, size_t size, const char **argv,
	size_t max)
{
	if (!cmd || !max || strlen(cmd) >= size)
		return 0;
	memcpy(buf, cmd, strlen(cmd) + 1);
	size_t n = 0;
	for (char *save = nullptr, *w = strtok_r(buf, " \t", &save); w;
			w = strtok_r(nullptr, " \t", &save)) {
		if (n + 1 >= max)
			return 0;
		argv[n++] = w;
	}
	argv[n] = nullptr;
	return n;
}

/* ---- names --------------------------------------------------------- */

bool dnsmasq_name_ok(std::string_view name)
{
	if (name.empty() || name.size() > 253)
		return false;
	size_t label = 0;
	for (size_t i = 0; i < name.size(); i++) {
		unsigned char c = (unsigned char)name[i];
		if (c == '.') {
			if (label == 0)
				return false;
			label = 0;
			continue;
		}
		bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			c == '_' || (c == '-' && label > 0);
		if (!word || ++label > 63)
			return false;
	}
	return label > 0;
}

/* The name quoted for a log line: what cannot be printed as it is comes
 * as \xNN, so no name can forge a line of its own. Cut with "..." when the
 * line is full. */
static void sample_append(char *dst, size_t size, std::string_view name)
{
	size_t len = strlen(dst);
	if (len + 8 >= size)
		return;
	char esc[8];
	len += (size_t)snprintf(dst + len, size - len, len ? ", \"" : "\"");
	for (unsigned char c : name) {
		bool plain = c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
		int n = plain ? snprintf(esc, sizeof(esc), "%c", c) :
			snprintf(esc, sizeof(esc), "\\x%02x", c);
		if (len + (size_t)n + 5 >= size) {
			memcpy(dst + len, "...", 4);
			return;
		}
		memcpy(dst + len, esc, (size_t)n + 1);
		len += (size_t)n;
	}
	memcpy(dst + len, "\"", 2);
}

/* ---- the dnsmasq file ---------------------------------------------- */

int dnsmasq_conf_open(dnsmasq_conf &c, const char *path)
{
	c.path = path;
	c.f = nullptr;
	c.names = c.left_out = 0;
	c.left_out_sample[0] = '\0';
	const char *slash = strrchr(path, '/');
	if (!slash || !slash[1] ||
			!format_text(c.tmp, "%.*s/.%s.XXXXXX", (int)(slash - path), path, slash + 1)) {
		ULOG_ERR("domain filter: cannot write the dnsmasq file %s: bad path\n", path);
		return -1;
	}
	/* dnsmasq's init makes its confdir at start; the file may come first */
	if (slash != path) {
		char dir[sizeof(c.tmp)];
		format_text(dir, "%.*s", (int)(slash - path), path);
		if (mkdir(dir, 0755) < 0 && errno != EEXIST) {
			ULOG_ERR("domain filter: cannot make %s: %s\n", dir, strerror(errno));
			return -1;
		}
	}
	int fd = mkostemp(c.tmp, O_CLOEXEC);
	if (fd < 0) {
		ULOG_ERR("domain filter: cannot write %s: %s\n", c.tmp, strerror(errno));
		return -1;
	}
	/* dnsmasq reads it at start, whichever user it then becomes */
	fchmod(fd, 0644);
	c.f = fdopen(fd, "w");
	if (!c.f) {
		ULOG_ERR("domain filter: cannot write %s: %s\n", c.tmp, strerror(errno));
		close(fd);
		unlink(c.tmp);
		return -1;
	}
	fputs("# The domain filter's list, written by domain_filter: every change is overwritten.\n"
		"# dnsmasq adds the addresses it resolves for these names and their subdomains\n"
		"# to the sets that DOMAIN_FILTER matches.\n", c.f);
	return 0;
}

bool dnsmasq_conf_add(dnsmasq_conf &c, std::string_view name)
{
	if (!dnsmasq_name_ok(name)) {
		if (c.left_out++ < 4)
			sample_append(c.left_out_sample, sizeof(c.left_out_sample), name);
		return false;
	}
	c.names++;
	if (c.f)
		fprintf(c.f, "ipset=/%.*s/" RESOLVER_SET4 "," RESOLVER_SET6 "\n", (int)name.size(),
			name.data());
	return true;
}

void dnsmasq_conf_abort(dnsmasq_conf &c)
{
	if (!c.f)
		return;
	fclose(c.f);
	c.f = nullptr;
	unlink(c.tmp);
}

/* Whether two files hold the same bytes; false when either cannot be read. */
static bool same_content(const char *a, const char *b)
{
	int fa = open(a, O_RDONLY | O_CLOEXEC), fb = open(b, O_RDONLY | O_CLOEXEC);
	bool same = fa >= 0 && fb >= 0;
	static char ba[8192], bb[8192];
	while (same) {
		ssize_t na = read(fa, ba, sizeof(ba));
		/* whole blocks of a regular file, short only at its end */
		ssize_t nb = na > 0 ? read(fb, bb, (size_t)na) : read(fb, bb, 1);
		if (na < 0 || nb != na || (na > 0 && memcmp(ba, bb, (size_t)na)))
			same = false;
		if (na == 0)
			break;
	}
	if (fa >= 0)
		close(fa);
	if (fb >= 0)
		close(fb);
	return same;
}

void dnsmasq_conf_log_left_out(const dnsmasq_conf &c)
{
	if (c.left_out)
		ULOG_ERR("domain filter: %zu name(s) left out of %s, dnsmasq would misread them: %s\n",
			c.left_out, c.path, c.left_out_sample);
}

int dnsmasq_conf_finish(dnsmasq_conf &c)
{
	if (!c.f)
		return -1;
	bool written = !ferror(c.f);
	int err = written ? 0 : EIO;
	if (fclose(c.f) != 0 && written) {
		written = false;
		err = errno;
	}
	c.f = nullptr;
	int ret = -1;
	if (!written)
		ULOG_ERR("domain filter: cannot write %s: %s\n", c.tmp, strerror(err));
	else if (same_content(c.tmp, c.path))
		ret = 0;
	else if (rename(c.tmp, c.path) == 0)
		return 1;
	else
		ULOG_ERR("domain filter: cannot rename %s to %s: %s\n", c.tmp, c.path,
			strerror(errno));
	unlink(c.tmp);
	return ret;
}

/* ---- argv tables --------------------------------------------------- */

#define IPT(tool, ...) { tool, "-w", "10", __VA_ARGS__, nullptr }
#define TO_SET(set, target) "-A", "DOMAIN_FILTER", "-m", "set", "--match-set", set, "dst", "-j", target

#define CHAIN_ROWS(name, tool, set) \
	static const char *const name##_flush[] = IPT(tool, "-F", "DOMAIN_FILTER"); \
	static const char *const name##_drop_listed[] = IPT(tool, TO_SET(set, "DROP")); \
	static const char *const name##_pass_listed[] = IPT(tool, TO_SET(set, "RETURN")); \
	static const char *const name##_replies[] = IPT(tool, "-A", "DOMAIN_FILTER", "-m", \
		"conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "RETURN"); \
	static const char *const name##_drop[] = IPT(tool, "-A", "DOMAIN_FILTER", "-j", "DROP"); \
	static const resolver_argv name##_block[] = { name##_flush, name##_drop_listed }; \
	static const resolver_argv name##_allow[] = { name##_flush, name##_replies, \
		name##_pass_listed, name##_drop };

/* Allow mode passes the replies of connections allowed when they began: a
 * name removed since keeps its open connections (as a MAC address removed
 * from the list does), and a connection outlives its address's timeout. */
CHAIN_ROWS(v4, "iptables", RESOLVER_SET4)
CHAIN_ROWS(v6, "ip6tables", RESOLVER_SET6)

std::span<const resolver_argv> resolver_chain_argv(int family, int mode)
{
	using rows = std::span<const resolver_argv>;
	if (family == 6)
		return mode == 1 ? rows(v6_allow) : rows(v6_block);
	return mode == 1 ? rows(v4_allow) : rows(v4_block);
}

#define SET_ROWS(name, set, family) \
	static const char *const name##_create[] = { "ipset", "-exist", "create", set, "hash:ip", \
		"family", family, "timeout", RESOLVER_SET_TIMEOUT, "maxelem", RESOLVER_SET_MAXELEM, \
		nullptr }; \
	static const char *const name##_flush_set[] = { "ipset", "flush", set, nullptr }; \
	static const char *const name##_destroy[] = { "ipset", "destroy", set, nullptr };

SET_ROWS(s4, RESOLVER_SET4, "inet")
SET_ROWS(s6, RESOLVER_SET6, "inet6")

static const resolver_argv sets_create[] = { s4_create, s6_create };
static const resolver_argv sets_flush[] = { s4_flush_set, s6_flush_set };
static const resolver_argv sets_destroy[] = { s4_destroy, s6_destroy };

std::span<const resolver_argv> resolver_sets_create_argv(void)
{
	return sets_create;
}

std::span<const resolver_argv> resolver_sets_flush_argv(void)
{
	return sets_flush;
}

std::span<const resolver_argv> resolver_sets_destroy_argv(void)
{
	return sets_destroy;
}

/* ---- the daemon's side --------------------------------------------- */

int g_domain_way = DOMAIN_WAY_KERNEL;
resolver_opts g_resolver_opts = { MATCH_AUTO, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT };
int g_resolver_state = RESOLVER_PENDING;

/* How long the restart command may run before it is killed. */
#define RESOLVER_RESTART_LIMIT_MS 30000

static struct {
	struct uloop_process proc;
	struct uloop_timeout limit;
	bool running;
	bool again;      /* a refill came while the restart ran */
	bool due;        /* a restart is owed whatever the file says */
	bool stale;      /* the running dnsmasq may add addresses of removed names */
	bool was_stale;  /* the running restart began with stale set */
	bool said_no_ipset, said_failed, told_left_out;
	char argv_buf[RESOLVER_TEXT_SIZE];
	const char *argv[16];
} g_res;

static void run_rows(std::span<const resolver_argv> rows)
{
	for (resolver_argv argv : rows)
		resolver_run(argv);
}

static void resolver_sets_flush(void)
{
	run_rows(resolver_sets_flush_argv());
}

void domain_way_start(void)
{
	const char *why = "";
	if (g_resolver_opts.match_bad)
		ULOG_ERR("domain filter: match '%s' in UCI is none of auto, kernel, resolver; "
			"taken as auto\n", g_resolver_opts.match_text);
	g_domain_way = resolver_choose_way(g_resolver_opts, &why);
	if (g_domain_way == DOMAIN_WAY_KERNEL) {
		ULOG_INFO("domain filter: names matched by the kernel's hash:dns set (%s)\n", why);
		do_system("ipset create domain_filter_dns_list hash:dns maxelem 65536");
		return;
	}
	ULOG_INFO("domain filter: names matched by the addresses dnsmasq resolves for them (%s); "
		"LAN devices must use the router as their DNS server\n", why);
	run_rows(resolver_sets_create_argv());
	resolver_sets_flush();
	/* a dnsmasq that ran before may still read an older list, and its
	 * cache holds answers that will not be added again */
	g_res.due = g_res.stale = true;
	g_resolver_state = RESOLVER_PENDING;
}

void resolver_mode_apply(int mode)
{
	run_rows(resolver_chain_argv(4, mode));
	run_rows(resolver_chain_argv(6, mode));
	resolver_sets_flush();
	g_res.due = true;
	uloop_timeout_set(&domain_ipset_timeout, FILTER_DEBOUNCE_MS);
}

void resolver_names_left(const char *name)
{
	if (name && !dnsmasq_name_ok(name))
		return;
	resolver_sets_flush();
	g_res.stale = true;
}

/* `dnsmasq --version`: whether it lists ipset. A dnsmasq without it
 * refuses a configuration with an ipset option and does not start, which
 * would take the router's DNS down. */
static bool dnsmasq_ipset_ok(void)
{
	static const char *const argv[] = { "dnsmasq", "--version", nullptr };
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0)
		return false;
	pid_t pid = fork();
	if (pid == 0)
		child_exec(argv, fds[1]);
	close(fds[1]);
	static char text[4096];
	size_t len = 0;
	for (ssize_t n; pid > 0 && len < sizeof(text) &&
			((n = read(fds[0], text + len, sizeof(text) - len)) > 0 || (n < 0 && errno == EINTR));)
		len += n > 0 ? (size_t)n : 0;
	close(fds[0]);
	int status = pid > 0 ? child_wait(pid) : -1;
	return status == 0 && dnsmasq_has_ipset({ text, len });
}

static void restart_done(struct uloop_process *p, int ret);

static void restart_limit(struct uloop_timeout *t)
{
	if (g_res.running)
		kill(g_res.proc.pid, SIGKILL);
}

static void restart_start(void)
{
	size_t n = resolver_command_argv(g_resolver_opts.restart_cmd, g_res.argv_buf,
		sizeof(g_res.argv_buf), g_res.argv, std::size(g_res.argv));
	pid_t pid = n ? fork() : -1;
	if (pid == 0)
		child_exec(g_res.argv, -1);
	if (pid < 0) {
		ULOG_ERR("domain filter: cannot run the dnsmasq restart '%s'%s\n",
			g_resolver_opts.restart_cmd, n ? "" : ": no command or too many words");
		g_resolver_state = RESOLVER_FAILED;
		return;
	}
	g_res.proc.pid = pid;
	g_res.proc.cb = restart_done;
	uloop_process_add(&g_res.proc);
	g_res.limit.cb = restart_limit;
	uloop_timeout_set(&g_res.limit, RESOLVER_RESTART_LIMIT_MS);
	g_res.running = true;
	g_res.was_stale = g_res.stale;
	g_res.stale = false;
	g_res.due = false;
	g_resolver_state = RESOLVER_PENDING;
}

static void restart_done(struct uloop_process *p, int ret)
{
	uloop_timeout_cancel(&g_res.limit);
	g_res.running = false;
	int status = WIFEXITED(ret) ? WEXITSTATUS(ret) : 128 + WTERMSIG(ret);
	if (status != 0) {
		if (!g_res.said_failed)
			ULOG_ERR("domain filter: the dnsmasq restart '%s' failed (status %d); "
				"tried again at the next change\n", g_resolver_opts.restart_cmd, status);
		g_res.said_failed = true;
		g_res.due = true;
		g_res.stale |= g_res.was_stale;
		g_resolver_state = RESOLVER_FAILED;
	} else {
		g_res.said_failed = false;
		g_resolver_state = RESOLVER_OK;
		if (g_res.was_stale) {
			/* the old dnsmasq may have added removed names' addresses
			 * until it stopped, the new one may have cached answers
			 * since: empty the sets, then drop its cache once more */
			resolver_sets_flush();
			g_res.due = true;
			g_res.again = true;
		}
	}
	if (g_res.again) {
		g_res.again = false;
		if (g_resolver_state != RESOLVER_FAILED)
			resolver_refill();
	}
}

void resolver_refill(void)
{
	if (g_res.running) {
		g_res.again = true;
		return;
	}
	const char *path = g_resolver_opts.conf_path;
	if (!dnsmasq_ipset_ok()) {
		if (!g_res.said_no_ipset)
			ULOG_ERR("domain filter: the router's dnsmasq has no ipset support (install "
				"dnsmasq-full): no name is matched; %s is not written\n", path);
		g_res.said_no_ipset = true;
		/* dnsmasq would not start again with the file in place */
		unlink(path);
		g_resolver_state = RESOLVER_NO_IPSET;
		return;
	}
	g_res.said_no_ipset = false;
	static dnsmasq_conf c;
	int changed = -1;
	if (dnsmasq_conf_open(c, path) == 0) {
		/* every record begins with its links */
		for (list_head *p = domain_cfg_list.next; p != &domain_cfg_list; p = p->next) {
			auto *cfg = reinterpret_cast<domain_cfg *>(p);
			/* equal names (a load from UCI may bring them) once */
			domain_req same = { domain_cfg_dns(cfg) };
			if (domain_cfg_list_find(&same) == cfg)
				dnsmasq_conf_add(c, same.dns);
		}
		changed = dnsmasq_conf_finish(c);
		/* once per run and then per change: the follow-up refills of a
		 * restart write the same names */
		if (changed > 0 || !g_res.told_left_out)
			dnsmasq_conf_log_left_out(c);
		g_res.told_left_out = true;
	}
	if (changed < 0) {
		g_resolver_state = RESOLVER_FAILED;
		return;
	}
	if (changed > 0 || g_res.due || g_res.stale)
		restart_start();
	else if (g_resolver_state == RESOLVER_PENDING)
		g_resolver_state = RESOLVER_OK;
}

void resolver_stop(void)
{
	do_system("iptables -F DOMAIN_FILTER");
	run_rows(resolver_chain_argv(6, 0).first(1));
	run_rows(resolver_sets_destroy_argv());
	/* with the sets gone, the next dnsmasq start must not be told to
	 * fill them; the running one keeps its list until then */
	unlink(g_resolver_opts.conf_path);
	if (g_res.running)
		uloop_timeout_cancel(&g_res.limit);
}

int resolver_match_reply(struct blob_buf *buf)
{
	static const char *const states[] = {
		[RESOLVER_PENDING] = "pending",
		[RESOLVER_OK] = "ok",
		[RESOLVER_NO_IPSET] = "no ipset",
		[RESOLVER_FAILED] = "failed",
	};
	if (blob_buf_init(buf, 0))
		return -1;
	if (g_domain_way == DOMAIN_WAY_KERNEL)
		return blobmsg_add_string(buf, "match", "kernel") ? -1 : 0;
	if (blobmsg_add_string(buf, "match", "resolver") ||
			blobmsg_add_string(buf, "dnsmasq", states[g_resolver_state]))
		return -1;
	return 0;
}
