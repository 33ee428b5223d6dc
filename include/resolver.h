/* How the domain list meets packets, chosen once at start.
 *
 * The kernel way: the set domain_filter_dns_list of type hash:dns, which
 * only some firmware kernels have, matches names itself.
 *
 * The resolver way, for every other kernel: the daemon reads the DNS
 * answers the router passes to its LAN (dns_learn.h) and puts the
 * addresses they give for listed names (and their subdomains) into two
 * hash:ip sets, one per family; DOMAIN_FILTER in iptables and in ip6tables
 * matches the destination against them. First the parts that need no
 * event loop (the UCI options, the probe of the kernel), then the daemon's
 * side: the way's loads and what the domain list calls when it changes. */
#ifndef DF_RESOLVER_H
#define DF_RESOLVER_H

#include <cstddef>
#include <cstdio>
#include <string_view>

struct uci_package;
struct direct_uci;

/* option "match" of the section "param" */
enum { MATCH_AUTO, MATCH_KERNEL, MATCH_RESOLVER };
/* the way in force; pending while the kernel is asked whether it knows
 * hash:dns (the list's kernel jobs wait for the answer) */
enum { DOMAIN_WAY_KERNEL, DOMAIN_WAY_RESOLVER, DOMAIN_WAY_PENDING };

#define RESOLVER_SET4 "domain_filter_dns_ip4"
#define RESOLVER_SET6 "domain_filter_dns_ip6"
/* The sets' default timeout: every add gives its own (dns_set_timeout());
 * the value is the one older versions created the sets with, so a set
 * they left is taken as it is. */
#define RESOLVER_SET_TIMEOUT "86400"
/* a listed name can have many addresses; the kernel grows a set as it fills */
#define RESOLVER_SET_MAXELEM "131072"
/* created and destroyed at once by the probe for hash:dns */
#define RESOLVER_PROBE_SET "domain_filter_dns_probe"
/* Where older versions wrote a dnsmasq file for this way, and how they
 * restarted dnsmasq: the file is removed once, with one restart. */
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
 * keep their default. The last two only find a file an older version
 * left; they are kept so that a save writes them back. */
void resolver_opts_load(resolver_opts &o, struct uci_package *p);
/* Adds the options that were given to the section the handle has open. */
void resolver_opts_save(const resolver_opts &o, struct direct_uci *h);

/* The way the options force, and why (a short text for the start-up log
 * line); DOMAIN_WAY_PENDING with MATCH_AUTO, where the kernel is asked. */
int resolver_way_forced(const resolver_opts &o, const char **why);
/* Asks the kernel through a queue of loads (never waiting): creating
 * RESOLVER_PROBE_SET of type hash:dns succeeds only where the kernel (and
 * its ipset) know the type. `done` gets the way and why once it is known;
 * a probe that could not run is tried again. */
typedef void (*resolver_way_fn)(int way, const char *why);
void resolver_way_probe(resolver_way_fn done);

/* ---- the daemon's side ---------------------------------------------- */

struct blob_buf;
struct load_job;
struct load_queue;

extern int g_domain_way;
extern resolver_opts g_resolver_opts;
/* the two sets; DOMAIN_FILTER in ip6tables; the queue chain of each family */
extern struct load_queue resolver_sets_queue;
extern struct load_queue resolver_chain6_queue;
extern struct load_queue resolver_dnsq4_queue;
extern struct load_queue resolver_dnsq6_queue;

/* Start-up, after the package was loaded: chooses the way (the probe, if
 * any, answers later) and logs it once; the kernel way asks for domain_filter_dns_list and clears what a
 * resolver run that died left; the resolver way starts reading answers and
 * asks for its two sets (kept when a run that died left them with a
 * journal) and the queue rules. Either way, a dnsmasq file an older
 * version left is removed, with one restart of dnsmasq. */
void domain_way_start(void);
/* A job of DOMAIN_FILTER in `family` (4 or 6) for the mode of now: the
 * chain with its rules in one commit (1: allow, any other value: block;
 * the kernel way's IPv6 chain empty). */
int resolver_chain_build(struct load_job &job, int family);
/* The mode's rules in both families; the sets keep what they hold. */
void resolver_mode_apply(void);
/* The list changed (`removed`: names left it): the reader gets the new
 * names on the loop's next turn, and then drops the addresses no listed
 * name claims any more. */
void resolver_names_changed(bool removed);
/* The list was emptied: the sets too. */
void resolver_names_cleaned(void);
/* Stop: the reader ends, the queue chains and both DOMAIN_FILTER chains
 * are flushed, both sets destroyed. */
void resolver_stop(void);
/* The reply of the "get_match" action. 0, or -1 when buf cannot grow. */
int resolver_match_reply(struct blob_buf *buf);

#endif
