/* How the domain list meets packets, chosen once at start.
 *
 * The kernel way: the set domain_filter_dns_list of type hash:dns, which
 * only some firmware kernels have, matches names itself.
 *
 * The resolver way, for every other kernel: the router's dnsmasq resolves
 * the LAN's lookups and puts the addresses of listed names (and of their
 * subdomains) into two hash:ip sets, one per family, through its
 * "ipset=/name/.../set4,set6" option; DOMAIN_FILTER in iptables and in
 * ip6tables matches the destination against them. First the parts that
 * need no event loop (the UCI options, the probe of the kernel, the names
 * dnsmasq can read safely, the dnsmasq file), then the daemon's side: the
 * way's loads and what the domain list calls when it changes. */
#ifndef DF_RESOLVER_H
#define DF_RESOLVER_H

#include <cstddef>
#include <cstdio>
#include <string_view>

struct uci_package;
struct direct_uci;

/* option "match" of the section "param" */
enum { MATCH_AUTO, MATCH_KERNEL, MATCH_RESOLVER };
/* the way in force */
enum { DOMAIN_WAY_KERNEL, DOMAIN_WAY_RESOLVER };

#define RESOLVER_SET4 "domain_filter_dns_ip4"
#define RESOLVER_SET6 "domain_filter_dns_ip6"
/* A forwarded answer puts (or puts back) its addresses with a full timeout;
 * answers from dnsmasq's cache and the clients' own caches add nothing, so
 * an address in use must outlast about twice the answer's TTL. A day
 * covers the TTLs of nearly all names (minutes to hours, 12 h at most for
 * the rest) and still lets addresses a name no longer uses go within a
 * day. */
#define RESOLVER_SET_TIMEOUT "86400"
/* a listed name can have many addresses; the kernel grows a set as it fills */
#define RESOLVER_SET_MAXELEM "131072"
/* created and destroyed at once by the probe for hash:dns */
#define RESOLVER_PROBE_SET "domain_filter_dns_probe"
/* OpenWrt's dnsmasq reads every file of its confdir, /tmp/dnsmasq.d
 * unless the dhcp package sets another one */
#define RESOLVER_CONF_DEFAULT "/tmp/dnsmasq.d/domain_filter.conf"
#define RESOLVER_RESTART_DEFAULT "/etc/init.d/dnsmasq restart"
#define RESOLVER_TEXT_SIZE 256

struct resolver_opts {
	int match;
	char conf_path[RESOLVER_TEXT_SIZE];
	char restart_cmd[RESOLVER_TEXT_SIZE];
	/* the texts as found in UCI ("" when absent), written back by the
	 * save so that a rewrite of the package keeps them */
	char match_text[16];
	bool conf_given, restart_given;
	/* a "match" text that is none of auto, kernel, resolver (then auto) */
	bool match_bad;
};

/* Defaults, then the options "match", "dnsmasq_conf" and "dnsmasq_restart"
 * of the section "param" of the loaded package domain_filter (p may be
 * null). A path that is not absolute or ends in '/', and an empty command,
 * keep their default. */
void resolver_opts_load(resolver_opts &o, struct uci_package *p);
/* Adds the options that were given to the section the handle has open. */
void resolver_opts_save(const resolver_opts &o, struct direct_uci *h);

/* The way to use, and why (a short text for the start-up log line). With
 * MATCH_AUTO the kernel is probed: creating RESOLVER_PROBE_SET of type
 * hash:dns succeeds only where the kernel (and its ipset) know the type. */
int resolver_choose_way(const resolver_opts &o, const char **why);

/* Whether dnsmasq reads `name` back as the very name in an "ipset=/name/"
 * option: letters, digits, '-' and '_' in dot-separated labels of 1..63
 * characters, 253 characters at most, no label starting with '-'. The
 * rest would end the option or the line, start a comment, be taken as
 * dnsmasq's wildcard or escape, or never match a looked-up name. */
bool dnsmasq_name_ok(std::string_view name);

/* Whether `dnsmasq --version` lists ipset among its compile-time options. */
bool dnsmasq_has_ipset(std::string_view version_text);

/* Writes the dnsmasq file: a temporary file beside the target (its name
 * starts with '.', which dnsmasq's conf-dir skips), renamed over it only
 * when its content differs, so a crash leaves the old file or the new one
 * and an unchanged list touches nothing. */
struct dnsmasq_conf {
	const char *path;
	FILE *f;
	size_t names, left_out;
	/* the first names left out, for the log line */
	char left_out_sample[160];
	char tmp[RESOLVER_TEXT_SIZE + 16];
};

/* 0, or -1 (logged) when the temporary file cannot be made; the parent
 * directory is created when missing. */
int dnsmasq_conf_open(dnsmasq_conf &c, const char *path);
/* One name; false when dnsmasq_name_ok refuses it (it is counted and kept
 * for the log line, as the write of a set leaves such names out). */
bool dnsmasq_conf_add(dnsmasq_conf &c, std::string_view name);
/* 1 the file changed, 0 it holds this text already (nothing touched), -1 a
 * write failed (logged; the old file stays). */
int dnsmasq_conf_finish(dnsmasq_conf &c);
/* One log line with the number of names left out and the first of them. */
void dnsmasq_conf_log_left_out(const dnsmasq_conf &c);

/* ---- the daemon's side ---------------------------------------------- */

struct blob_buf;
struct load_job;
struct load_queue;

extern int g_domain_way;
extern resolver_opts g_resolver_opts;
/* the two sets; DOMAIN_FILTER in ip6tables; dnsmasq's file and restart */
extern struct load_queue resolver_sets_queue;
extern struct load_queue resolver_chain6_queue;
extern struct load_queue resolver_dnsmasq_queue;

/* Start-up, after the package was loaded: chooses the way and logs it
 * once; the kernel way asks for domain_filter_dns_list, the resolver way
 * for its two sets (emptied: a run before may have left them). */
void domain_way_start(void);
/* A job of DOMAIN_FILTER in `family` (4 or 6) for the mode of now: its
 * flush, then the rules (1: allow, any other value: block). */
int resolver_chain_build(struct load_job &job, int family);
/* The mode's rules in both families; both sets are emptied and dnsmasq
 * restarted (its cache would keep answers whose addresses are gone). */
void resolver_mode_apply(void);
/* `name` left the list (null: every name): both sets are emptied at once,
 * and again once dnsmasq has read the new file, since until then the old
 * one adds the removed names' addresses again. A name that dnsmasq never
 * gets (dnsmasq_name_ok) changes nothing. */
void resolver_names_left(const char *name);
/* The refill on the list's timer: the dnsmasq file from the list, and a
 * restart of dnsmasq when it changed or one is owed. */
void resolver_refill(void);
/* Stop: both chains flushed, both sets destroyed, the file removed. */
void resolver_stop(void);
/* The reply of the "get_match" action. 0, or -1 when buf cannot grow. */
int resolver_match_reply(struct blob_buf *buf);

#endif
