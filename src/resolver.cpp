/* The domain filter's way of matching: the options, the probe for hash:dns,
 * and the resolver way's loads (its sets, DOMAIN_FILTER and the queue chain
 * in both families) and its reader of DNS answers. */
#include <cerrno>
#include <csignal>
#include <span>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dns_learn.h"
#include "domain.h"
#include "filter.h"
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

int resolver_way_forced(const resolver_opts &o, const char **why)
{
	if (o.match == MATCH_KERNEL) {
		*why = "match 'kernel' in UCI";
		return DOMAIN_WAY_KERNEL;
	}
	if (o.match == MATCH_RESOLVER) {
		*why = "match 'resolver' in UCI";
		return DOMAIN_WAY_RESOLVER;
	}
	*why = "match 'auto'";
	return DOMAIN_WAY_PENDING;
}

static struct {
	resolver_way_fn done;
	bool unknown; /* the kernel refused the type */
} g_probe;

/* The create was refused: the kernel has no such type, and there is no
 * set to destroy. */
static load_step_verdict probe_refused(load_job &job, const char *out)
{
	g_probe.unknown = true;
	job.count = job.next + 1;
	return LOAD_STEP_DONE;
}

/* A probe that could not run (killed, no ipset to start) is tried again
 * by its queue; only an answer chooses the way. */
static void probe_ended(load_job &job, bool ok)
{
	if (!ok || !g_probe.done)
		return;
	resolver_way_fn done = g_probe.done;
	g_probe.done = nullptr;
	if (g_probe.unknown)
		done(DOMAIN_WAY_RESOLVER, "match 'auto': the kernel has no hash:dns");
	else
		done(DOMAIN_WAY_KERNEL, "match 'auto': the kernel knows hash:dns");
}

static const load_hooks probe_hooks = { probe_refused, probe_ended };

/* -exist: a probe left by a run that died here does not count */
static int probe_build(load_job &job)
{
	g_probe.unknown = false;
	job.hooks = &probe_hooks;
	return load_cmd(job, 0, "ipset -exist create " RESOLVER_PROBE_SET " hash:dns") &&
		load_cmd(job, LOAD_MAY_FAIL, "ipset destroy " RESOLVER_PROBE_SET) ? 0 : -1;
}

static struct load_queue resolver_probe_queue = { "the probe for hash:dns", probe_build };

void resolver_way_probe(resolver_way_fn done)
{
	g_probe.done = done;
	load_request(resolver_probe_queue, LOAD_FILL, false);
}

/* ---- command tables ------------------------------------------------ */

#define RULE(rest) "-A DOMAIN_FILTER " rest
#define CHAIN_LINES(name, set) \
	static const char *const name##_block[] = { \
		RULE("-m set --match-set " set " dst -j DROP"), \
	}; \
	static const char *const name##_allow[] = { \
		RULE("-m conntrack --ctstate RELATED,ESTABLISHED -j RETURN"), \
		RULE("-m set --match-set " set " dst -j RETURN"), \
		RULE("-j DROP"), \
	};

/* Allow mode passes the replies of connections allowed when they began: a
 * name removed since keeps its open connections (as a MAC address removed
 * from the list does), and a connection outlives its address's timeout. */
CHAIN_LINES(v4, RESOLVER_SET4)
CHAIN_LINES(v6, RESOLVER_SET6)

/* the rules of DOMAIN_FILTER of family 4 or 6 for the mode */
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
	bool keep_sets;   /* the sets hold what the reader's journal says */
	bool names_removed; /* since the reader last got the names */
} g_res;

static int resolver_sets_build(load_job &job);
static int resolver_chain6_build(load_job &job);
static int resolver_dnsq4_build(load_job &job);
static int resolver_dnsq6_build(load_job &job);
static int resolver_leftovers_build(load_job &job);
static void resolver_names_send(struct uloop_timeout *t);
static void domain_way_loads(const char *why);

/* after the MAC list's rules, like the kernel way's set */
struct load_queue resolver_sets_queue = { RESOLVER_SET4 " and " RESOLVER_SET6,
	resolver_sets_build, &mac_chain_queue };
struct load_queue resolver_chain6_queue = { "DOMAIN_FILTER (IPv6)", resolver_chain6_build,
	&resolver_sets_queue };
/* answers are queued once the sets they fill are there */
struct load_queue resolver_dnsq4_queue = { DNS_QUEUE_CHAIN, resolver_dnsq4_build,
	&resolver_sets_queue };
struct load_queue resolver_dnsq6_queue = { DNS_QUEUE_CHAIN " (IPv6)", resolver_dnsq6_build,
	&resolver_sets_queue };
/* what a run of the other way that died left, once nothing names it */
static struct load_queue resolver_leftovers_queue = { "the other way's sets",
	resolver_leftovers_build, &domain_chain_queue };

static struct uloop_timeout resolver_names_timeout = { .cb = resolver_names_send };
static void resolver_leftovers_request(struct uloop_timeout *t)
{
	load_request(resolver_leftovers_queue, LOAD_FILL, false);
}
static struct uloop_timeout resolver_leftovers_timeout = { .cb = resolver_leftovers_request };

static bool add_lines(load_job &job, std::span<const char *const> lines)
{
	for (const char *l : lines)
		if (!load_cmd(job, 0, l))
			return false;
	return true;
}

/* Both sets made (kept when there with the same options); emptied unless
 * the reader's journal says what they hold. */
static int resolver_sets_build(load_job &job)
{
	bool ok = true;
	for (const char *l : sets_create)
		ok = ok && load_cmd(job, LOAD_MAY_FAIL, l);
	if (!g_res.keep_sets)
		ok = ok && add_lines(job, sets_flush);
	return ok ? 0 : -1;
}

/* The chain of a family in one commit (its declaration empties it), so
 * allow mode's final DROP is never missing while it is written. */
int resolver_chain_build(load_job &job, int family)
{
	std::span<const char *const> rules;
	/* the kernel way writes no IPv6 rules: an empty chain */
	if (g_domain_way == DOMAIN_WAY_RESOLVER)
		rules = resolver_chain_lines(family, domain_filter_mode);
	return load_chain(job, family, "filter", "DOMAIN_FILTER", rules) ? 0 : -1;
}

static int resolver_chain6_build(load_job &job)
{
	return resolver_chain_build(job, 6);
}

/* The queue chain of a family in one commit: the rules while the reader
 * reads, an empty chain otherwise. */
static int resolver_dnsq_build(load_job &job, int family)
{
	static const char *const rules[] = {
		"-A " DNS_QUEUE_CHAIN " -p udp -m udp --sport 53 -j NFQUEUE "
			"--queue-num " DNS_QUEUE_NUM_TEXT " --queue-bypass",
		"-A " DNS_QUEUE_CHAIN " -p tcp -m tcp --sport 53 -j NFQUEUE "
			"--queue-num " DNS_QUEUE_NUM_TEXT " --queue-bypass",
	};
	std::span<const char *const> lines;
	if (g_domain_way == DOMAIN_WAY_RESOLVER && dns_learn_state() == LEARN_READING)
		lines = rules;
	return load_chain(job, family, "mangle", DNS_QUEUE_CHAIN, lines) ? 0 : -1;
}

static int resolver_dnsq4_build(load_job &job)
{
	return resolver_dnsq_build(job, 4);
}

static int resolver_dnsq6_build(load_job &job)
{
	return resolver_dnsq_build(job, 6);
}

/* What a run of the other way that died left, once this way's rules no
 * longer name it: the resolver way's sets, or the kernel way's set and
 * its temporary one. */
static int resolver_leftovers_build(load_job &job)
{
	bool ok = true;
	if (g_domain_way == DOMAIN_WAY_KERNEL) {
		ok = load_cmd(job, LOAD_MAY_FAIL, "ipset -q destroy " RESOLVER_SET4) &&
			load_cmd(job, LOAD_MAY_FAIL, "ipset -q destroy " RESOLVER_SET6);
	} else {
		ok = load_cmd(job, LOAD_MAY_FAIL, "ipset -q destroy domain_filter_dns_list") &&
			load_cmd(job, LOAD_MAY_FAIL, "ipset -q destroy " DOMAIN_SET_SWAP);
	}
	return ok ? 0 : -1;
}

/* A process of its own, in a session of its own, that the daemon neither
 * waits for nor kills: a dnsmasq restart cut short by a stop would leave
 * the router without DNS. */
static void spawn_detached(const char *line)
{
	char words[RESOLVER_TEXT_SIZE];
	copy_text(words, line);
	char *argv[16];
	size_t argc = 0;
	for (char *save = nullptr, *w = strtok_r(words, " \t", &save); w && argc < 15;
			w = strtok_r(nullptr, " \t", &save))
		argv[argc++] = w;
	argv[argc] = nullptr;
	if (!argc)
		return;
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		if (fork() == 0) {
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			int null = open("/dev/null", O_RDWR | O_CLOEXEC);
			if (null >= 0) {
				dup2(null, 0);
				dup2(null, 1);
				dup2(null, 2);
			}
			for (int fd = 3; fd < 1024; fd++)
				close(fd);
			execvp(argv[0], argv);
			_exit(127);
		}
		_exit(0);
	}
	while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
		;
}

/* Whether `path` is the file an older version wrote for dnsmasq (known by
 * its first line); then it is removed. */
static bool old_file_remove(const char *path)
{
	static constexpr std::string_view head = "# The domain filter's list, written by domain_filter";
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[64];
	ssize_t n = read(fd, text, sizeof(text));
	close(fd);
	if (n < (ssize_t)head.size() || std::string_view(text, head.size()) != head)
		return false;
	if (unlink(path) != 0) {
		ULOG_ERR("domain filter: cannot remove the old dnsmasq file %s: %s\n", path,
			strerror(errno));
		return false;
	}
	ULOG_NOTE("domain filter: removed the old dnsmasq file %s\n", path);
	return true;
}

/* Older versions had dnsmasq fill the sets through a file in its directory
 * of extra files (the option dnsmasq_conf, /tmp/dnsmasq.d by default; since
 * OpenWrt 24.10 each instance has its own /tmp/dnsmasq.SECTION.d): such a
 * file is removed, and dnsmasq restarted once so that it stops adding to
 * the sets itself. */
static void resolver_old_files_remove(void)
{
	bool removed = old_file_remove(g_resolver_opts.conf_path);
	if (DIR *d = opendir("/tmp")) {
		while (struct dirent *e = readdir(d)) {
			std::string_view name = e->d_name;
			char path[RESOLVER_TEXT_SIZE + 32];
			if (name.starts_with("dnsmasq") && name.ends_with(".d") &&
					format_text(path, "/tmp/%s/domain_filter.conf", e->d_name) &&
					strcmp(path, g_resolver_opts.conf_path))
				removed = old_file_remove(path) || removed;
		}
		closedir(d);
	}
	if (!removed)
		return;
	ULOG_NOTE("domain filter: restarting dnsmasq once with \"%s\"\n", g_resolver_opts.restart_cmd);
	spawn_detached(g_resolver_opts.restart_cmd);
}

/* the list's names as they are now */
static std::vector<std::string_view> listed_names(void)
{
	std::vector<std::string_view> names;
	for (list_head *p = domain_cfg_list.next; p != &domain_cfg_list; p = p->next)
		/* every record begins with its links */
		names.emplace_back(domain_cfg_dns(reinterpret_cast<domain_cfg *>(p)));
	return names;
}

/* The way is known: its sets, rules and reader, from the lists as they
 * are now (changes made while the kernel was asked are in them). */
static void domain_way_begin(int way, const char *why)
{
	g_domain_way = way;
	domain_way_loads(why);
	domain_filter_mode_apply();
	/* the first refill was due while the kernel was asked */
	if (way == DOMAIN_WAY_KERNEL && !domain_ipset_timeout.pending)
		load_request(domain_set_queue, LOAD_FILL, false);
}

void domain_way_start(void)
{
	const char *why = "";
	if (g_resolver_opts.match_bad)
		ULOG_ERR("domain filter: match '%s' in UCI is none of auto, kernel, resolver; "
			"taken as auto\n", g_resolver_opts.match_text);
	if (g_resolver_opts.conf_given || g_resolver_opts.restart_given)
		ULOG_NOTE("domain filter: the options dnsmasq_conf and dnsmasq_restart are "
			"ignored: names are matched in the DNS answers themselves\n");
	resolver_old_files_remove();
	/* the bus is served while the kernel is asked */
	int way = resolver_way_forced(g_resolver_opts, &why);
	g_domain_way = way;
	if (way == DOMAIN_WAY_PENDING)
		resolver_way_probe(domain_way_begin);
	else
		domain_way_begin(way, why);
}

/* the way's loads, and the removal of what a run of the other way left */
static void domain_way_loads(const char *why)
{
	if (g_domain_way == DOMAIN_WAY_KERNEL) {
		ULOG_INFO("domain filter: names matched by the kernel's hash:dns set (%s)\n", why);
		domain_set_create();
		/* a resolver run that died left its journal, rules and sets */
		char journal[RESOLVER_TEXT_SIZE];
		if (workdir_init() == 0 && format_text(journal, "%s/" DNS_LEARN_JOURNAL,
				restore_workdir()) && unlink(journal) == 0) {
			load_request(resolver_dnsq4_queue, LOAD_FILL, false);
			load_request(resolver_dnsq6_queue, LOAD_FILL, false);
			load_request(resolver_chain6_queue, LOAD_FILL, false);
			/* on the loop's first turn, when the kernel way's rules
			 * (which replace the ones naming the sets) are asked for */
			uloop_timeout_set(&resolver_leftovers_timeout, 0);
		}
		return;
	}
	ULOG_INFO("domain filter: names matched by the addresses in the DNS answers the router "
		"passes to its LAN (%s)\n", why);
	{
		auto names = listed_names();
		g_res.keep_sets = dns_learn_start(names);
	}
	/* the names' views, and what reading the journal took */
	memory_give_back();
	/* the IPv4 rules name these sets too */
	domain_chain_queue.after = &resolver_sets_queue;
	load_request(resolver_sets_queue, LOAD_CREATE, false);
	load_request(resolver_dnsq4_queue, LOAD_FILL, false);
	load_request(resolver_dnsq6_queue, LOAD_FILL, false);
	/* a kernel-way run that died (a kernel with hash:dns, the way forced
	 * to resolver) left its set */
	uloop_timeout_set(&resolver_leftovers_timeout, 0);
}

void resolver_mode_apply(void)
{
	load_request(domain_chain_queue, LOAD_FILL, false);
	load_request(resolver_chain6_queue, LOAD_FILL, false);
}

/* On the loop's next turn: a burst of changes in one call (a "mod", an
 * import) builds the table once. */
static void resolver_names_send(struct uloop_timeout *t)
{
	auto names = listed_names();
	dns_learn_names(names, g_res.names_removed);
	g_res.names_removed = false;
}

void resolver_names_changed(bool removed)
{
	g_res.names_removed = g_res.names_removed || removed;
	uloop_timeout_set(&resolver_names_timeout, 0);
}

void resolver_names_cleaned(void)
{
	uloop_timeout_cancel(&resolver_names_timeout);
	g_res.names_removed = false;
	dns_learn_clean();
}

void resolver_stop(void)
{
	uloop_timeout_cancel(&resolver_names_timeout);
	load_run_now("iptables -t mangle -F " DNS_QUEUE_CHAIN, true);
	load_run_now("ip6tables -t mangle -F " DNS_QUEUE_CHAIN, true);
	dns_learn_stop();
	load_run_now("iptables -F DOMAIN_FILTER", true);
	load_run_now("ip6tables -F DOMAIN_FILTER", true);
	load_run_now("ipset destroy " RESOLVER_SET4);
	load_run_now("ipset destroy " RESOLVER_SET6);
}

/* What the reader does now: "reading" once the queue rules are in place. */
static const char *resolver_queue_state(void)
{
	switch (dns_learn_state()) {
	case LEARN_NO_QUEUE:
		return "no queue support";
	case LEARN_BUSY:
		return "queue busy";
	case LEARN_READING:
		break;
	default:
		return "failed";
	}
	if (resolver_dnsq4_queue.failures)
		return "failed";
	if (!resolver_dnsq4_queue.tried || !load_idle(resolver_dnsq4_queue))
		return "pending";
	return "reading";
}

int resolver_match_reply(struct blob_buf *buf)
{
	if (blob_buf_init(buf, 0))
		return -1;
	if (g_domain_way == DOMAIN_WAY_KERNEL)
		return blobmsg_add_string(buf, "match", "kernel") ? -1 : 0;
	if (g_domain_way == DOMAIN_WAY_PENDING)
		return blobmsg_add_string(buf, "match", "pending") ? -1 : 0;
	learn_counts c = dns_learn_counts();
	if (blobmsg_add_string(buf, "match", "resolver") ||
			blobmsg_add_string(buf, "queue", resolver_queue_state()) ||
			blobmsg_add_u64(buf, "answers", c.answers) ||
			blobmsg_add_u64(buf, "malformed", c.malformed + c.partial))
		return -1;
	return 0;
}
