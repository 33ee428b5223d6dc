/* The domain filter's way of matching: the options, the probe for hash:dns,
 * the dnsmasq file, and the resolver way's loads (its sets, DOMAIN_FILTER
 * in both families, dnsmasq's file and restart). */
#include <cerrno>
#include <csignal>
#include <span>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "domain.h"
#include "loads.h"
#include "mac.h"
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

/* ---- the way ------------------------------------------------------- */

int resolver_choose_way(const resolver_opts &o, const char **why)
{
	if (o.match == MATCH_KERNEL) {
		*why = "match 'kernel' in UCI";
		return DOMAIN_WAY_KERNEL;
	}
	if (o.match == MATCH_RESOLVER) {
		*why = "match 'resolver' in UCI";
		return DOMAIN_WAY_RESOLVER;
	}
	/* -exist: a probe left by a run that died here does not count */
	if (load_run_wait({ "ipset", "-exist", "create", RESOLVER_PROBE_SET, "hash:dns" }) == 0) {
		load_run_wait({ "ipset", "destroy", RESOLVER_PROBE_SET });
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

/* ---- command tables ------------------------------------------------ */

#define RULE(tool, rest) tool " -w " XT_WAIT " -A DOMAIN_FILTER " rest
#define CHAIN_LINES(name, tool, set) \
	static const char *const name##_block[] = { \
		tool " -w " XT_WAIT " -F DOMAIN_FILTER", \
		RULE(tool, "-m set --match-set " set " dst -j DROP"), \
	}; \
	static const char *const name##_allow[] = { \
		tool " -w " XT_WAIT " -F DOMAIN_FILTER", \
		RULE(tool, "-m conntrack --ctstate RELATED,ESTABLISHED -j RETURN"), \
		RULE(tool, "-m set --match-set " set " dst -j RETURN"), \
		RULE(tool, "-j DROP"), \
	};

/* Allow mode passes the replies of connections allowed when they began: a
 * name removed since keeps its open connections (as a MAC address removed
 * from the list does), and a connection outlives its address's timeout. */
CHAIN_LINES(v4, "iptables", RESOLVER_SET4)
CHAIN_LINES(v6, "ip6tables", RESOLVER_SET6)

/* DOMAIN_FILTER of family 4 or 6: its flush, then the mode's rules */
static std::span<const char *const> resolver_chain_lines(int family, int mode)
{
	using lines = std::span<const char *const>;
	if (family == 6)
		return mode == 1 ? lines(v6_allow) : lines(v6_block);
	return mode == 1 ? lines(v4_allow) : lines(v4_block);
}

#define SET_CREATE(set, family) "ipset -exist create " set " hash:ip family " family \
	" timeout " RESOLVER_SET_TIMEOUT " maxelem " RESOLVER_SET_MAXELEM

static const char *const sets_create[] = {
	SET_CREATE(RESOLVER_SET4, "inet"),
	SET_CREATE(RESOLVER_SET6, "inet6"),
};
static const char *const sets_flush[] = {
	"ipset flush " RESOLVER_SET4,
	"ipset flush " RESOLVER_SET6,
};

/* ---- the daemon's side --------------------------------------------- */

int g_domain_way = DOMAIN_WAY_KERNEL;
resolver_opts g_resolver_opts = { MATCH_AUTO, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT };

static struct {
	bool due;        /* a restart is owed whatever the file says */
	bool stale;      /* the running dnsmasq may add addresses of removed names */
	bool job_stale;  /* the last dnsmasq job was one for stale sets */
	bool no_ipset;   /* the last look found no ipset support in dnsmasq */
	bool told_left_out;
	/* the dnsmasq binary of the last version check, and its answer */
	struct stat checked;
	bool checked_ok;
} g_res;

static int resolver_sets_build(load_job &job);
static int resolver_chain6_build(load_job &job);
static int resolver_dnsmasq_build(load_job &job);

/* after the MAC list's rules, like the kernel way's set */
struct load_queue resolver_sets_queue = { RESOLVER_SET4 " and " RESOLVER_SET6,
	resolver_sets_build, &mac_chain_queue };
struct load_queue resolver_chain6_queue = { "DOMAIN_FILTER (IPv6)", resolver_chain6_build,
	&resolver_sets_queue };
/* dnsmasq fills the sets: it is told once they exist */
struct load_queue resolver_dnsmasq_queue = { "dnsmasq", resolver_dnsmasq_build,
	&resolver_sets_queue };

static bool add_lines(load_job &job, std::span<const char *const> lines)
{
	for (const char *l : lines)
		if (!load_cmd(job, 0, l))
			return false;
	return true;
}

/* LOAD_CREATE: both sets made (kept when there with the same options) and
 * emptied; LOAD_FILL: emptied. What dnsmasq learns is their content. */
static int resolver_sets_build(load_job &job)
{
	bool ok = true;
	if (job.what & LOAD_CREATE)
		for (const char *l : sets_create)
			ok = ok && load_cmd(job, LOAD_MAY_FAIL, l);
	return ok && add_lines(job, sets_flush) ? 0 : -1;
}

int resolver_chain_build(load_job &job, int family)
{
	return add_lines(job, resolver_chain_lines(family, domain_filter_mode)) ? 0 : -1;
}

static int resolver_chain6_build(load_job &job)
{
	return resolver_chain_build(job, 6);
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
		domain_set_create();
		return;
	}
	ULOG_INFO("domain filter: names matched by the addresses dnsmasq resolves for them (%s); "
		"LAN devices must use the router as their DNS server\n", why);
	/* the IPv4 rules name these sets too */
	domain_chain_queue.after = &resolver_sets_queue;
	load_request(resolver_sets_queue, LOAD_CREATE, false);
	/* a dnsmasq that ran before may still read an older list, and its
	 * cache holds answers that it will not add again */
	g_res.due = g_res.stale = true;
}

void resolver_mode_apply(void)
{
	load_request(domain_chain_queue, LOAD_FILL, false);
	load_request(resolver_chain6_queue, LOAD_FILL, false);
	load_request(resolver_sets_queue, LOAD_FILL, false);
	g_res.due = true;
	uloop_timeout_set(&domain_ipset_timeout, FILTER_DEBOUNCE_MS);
}

void resolver_names_left(const char *name)
{
	if (name && !dnsmasq_name_ok(name))
		return;
	load_request(resolver_sets_queue, LOAD_FILL, false);
	g_res.stale = true;
}

/* The dnsmasq that PATH finds, as stat sees it; false when there is none. */
static bool dnsmasq_binary(struct stat &st)
{
	const char *path = getenv("PATH");
	for (std::string_view rest = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"; ;) {
		size_t colon = rest.find(':');
		std::string_view dir = rest.substr(0, colon);
		char file[512];
		if (!dir.empty() && format_text(file, "%.*s/dnsmasq", (int)dir.size(), dir.data()) &&
				stat(file, &st) == 0 && S_ISREG(st.st_mode) && access(file, X_OK) == 0)
			return true;
		if (colon == std::string_view::npos)
			return false;
		rest.remove_prefix(colon + 1);
	}
}

/* Whether `dnsmasq --version` lists ipset: a dnsmasq without it refuses a
 * configuration with an ipset option and does not start, which would take
 * the router's DNS down. Asked again only when the binary changed (the
 * one short wait of this way inside the loop). */
static bool dnsmasq_ipset_ok(void)
{
	struct stat st;
	if (!dnsmasq_binary(st))
		return false;
	if (st.st_ino == g_res.checked.st_ino && st.st_dev == g_res.checked.st_dev &&
			st.st_mtime == g_res.checked.st_mtime && st.st_size == g_res.checked.st_size)
		return g_res.checked_ok;
	static const char *const argv[] = { "dnsmasq", "--version", nullptr };
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0)
		return false;
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(fds[1], 1);
		for (int fd = 3; fd < 1024; fd++)
			close(fd);
		execvp(argv[0], const_cast<char *const *>(argv));
		_exit(127);
	}
	close(fds[1]);
	static char text[4096];
	size_t len = 0;
	for (ssize_t n; pid > 0 && len < sizeof(text) &&
			((n = read(fds[0], text + len, sizeof(text) - len)) > 0 || (n < 0 && errno == EINTR));)
		len += n > 0 ? (size_t)n : 0;
	close(fds[0]);
	int status = -1;
	while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	g_res.checked = st;
	g_res.checked_ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
		dnsmasq_has_ipset({ text, len });
	return g_res.checked_ok;
}

/* The file from the list as it is when the job starts; the restart when
 * it changed or one is owed. A job that fails is built again, and then
 * restarts whatever the file says. */
static int resolver_dnsmasq_build(load_job &job)
{
	const char *path = g_resolver_opts.conf_path;
	if (!dnsmasq_ipset_ok()) {
		if (!g_res.no_ipset)
			ULOG_ERR("domain filter: the router's dnsmasq has no ipset support (install "
				"dnsmasq-full): no name is matched; %s is not written\n", path);
		g_res.no_ipset = true;
		/* dnsmasq would not start again with the file in place */
		unlink(path);
		return 0;
	}
	g_res.no_ipset = false;
	static dnsmasq_conf c;
	if (dnsmasq_conf_open(c, path) != 0)
		return -1;
	/* every record begins with its links */
	for (list_head *p = domain_cfg_list.next; p != &domain_cfg_list; p = p->next) {
		auto *cfg = reinterpret_cast<domain_cfg *>(p);
		/* equal names (a load from UCI may bring them) once */
		domain_req same = { domain_cfg_dns(cfg) };
		if (domain_cfg_list_find(&same) == cfg)
			dnsmasq_conf_add(c, same.dns);
	}
	int changed = dnsmasq_conf_finish(c);
	/* once per run, then at each change: a retry writes the same names */
	if (changed > 0 || !g_res.told_left_out)
		dnsmasq_conf_log_left_out(c);
	g_res.told_left_out = true;
	if (changed < 0)
		return -1;
	bool retry = job.queue->failures > 0;
	bool stale = g_res.stale || (retry && g_res.job_stale);
	if (!changed && !g_res.due && !stale && !retry)
		return 0;
	const char *restart = g_resolver_opts.restart_cmd;
	bool ok = load_cmd(job, 0, restart);
	if (stale) {
		/* the old dnsmasq may have added removed names' addresses until
		 * it stopped, and the new one cached answers since: empty the
		 * sets, then have it drop its cache once more */
		ok = ok && add_lines(job, sets_flush) && load_cmd(job, 0, restart);
	}
	if (!ok)
		ULOG_ERR("domain filter: the dnsmasq restart '%s' has too many words\n", restart);
	g_res.due = g_res.stale = false;
	g_res.job_stale = stale;
	return ok ? 0 : -1;
}

void resolver_refill(void)
{
	load_request(resolver_dnsmasq_queue, LOAD_FILL, false);
}

void resolver_stop(void)
{
	load_run_now("iptables -F DOMAIN_FILTER", true);
	load_run_now("ip6tables -F DOMAIN_FILTER", true);
	load_run_now("ipset destroy " RESOLVER_SET4);
	load_run_now("ipset destroy " RESOLVER_SET6);
	/* with the sets gone, the next dnsmasq start must not be told to
	 * fill them; the running one keeps its list until then */
	unlink(g_resolver_opts.conf_path);
}

int resolver_match_reply(struct blob_buf *buf)
{
	if (blob_buf_init(buf, 0))
		return -1;
	if (g_domain_way == DOMAIN_WAY_KERNEL)
		return blobmsg_add_string(buf, "match", "kernel") ? -1 : 0;
	const char *state = g_res.no_ipset ? "no ipset" :
		resolver_dnsmasq_queue.failures ? "failed" :
		!load_idle(resolver_dnsmasq_queue) || domain_ipset_timeout.pending ?
		"pending" : "ok";
	if (blobmsg_add_string(buf, "match", "resolver") || blobmsg_add_string(buf, "dnsmasq", state))
		return -1;
	return 0;
}
