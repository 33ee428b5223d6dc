/* The DNS guard (dns_guard.h): its option, the LAN devices it covers, and
 * the loads of its chain in the nat and filter tables of both families. */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dns_guard.h"
#include "domain.h"
#include "filter.h"
#include "ip_filter.h"
#include "loads.h"
#include "resolver.h"
#include "text.h"

int g_dns_guard;

namespace {

/* an interface name as iptables keeps it (IFNAMSIZ with its NUL) */
using ifname = char[16];

struct guard_state {
	bool given;     /* the option was in UCI or set over the bus */
	bool touched;   /* rules of the guard may be in the kernel this run */
	bool devs_known;
	int nat6;       /* the last probe: -1 not asked, 0 no IPv6 NAT, 1 there */
	size_t ndevs;
	ifname devs[DNS_GUARD_DEVS_MAX];
	/* the devices left out at the last check, logged when they change */
	char refused[256];
	bool unanswered; /* the last check got no answer (logged once) */
};

guard_state g_guard = { false, false, false, -1, 0, {}, {}, false };

int nat4_build(load_job &job);
int nat6_build(load_job &job);
int filter4_build(load_job &job);
int filter6_build(load_job &job);
void guard_check(struct uloop_timeout *t);

struct uloop_timeout guard_check_timeout = { .cb = guard_check };

bool guard_on(void)
{
	return g_dns_guard == 1;
}

/* the marker's path; false when the working directory is not ours */
template <size_t N>
bool mark_path(char (&path)[N])
{
	return workdir_init() == 0 && format_text(path, "%s/" DNS_GUARD_MARK, restore_workdir());
}

void mark_set(void)
{
	char path[256];
	if (!mark_path(path))
		return;
	int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd >= 0)
		close(fd);
}

/* whether it was there */
bool mark_clear(void)
{
	char path[256];
	return mark_path(path) && unlink(path) == 0;
}

void chains_request(void)
{
	load_request(dns_guard_nat4_queue, LOAD_FILL, false);
	load_request(dns_guard_nat6_queue, LOAD_FILL, false);
	load_request(dns_guard_filter4_queue, LOAD_FILL, false);
	load_request(dns_guard_filter6_queue, LOAD_FILL, false);
}

/* The LAN devices of now (the l3 devices of the lan interfaces), each
 * once; -1 when the network manager did not answer. A name iptables would
 * not take as one word, and a device past the most the chains take, is
 * left out, and logged when what is left out changes. */
int lan_devices(ifname (&out)[DNS_GUARD_DEVS_MAX])
{
	size_t n = 0;
	char refused[sizeof(g_guard.refused)] = "";
	size_t used = 0;
	/* as the IP rules' discovery asks, with its answer's status */
	if (ubus_call("network.interface", "dump", nullptr, ip_filter_ifname_cb, nullptr) != 0) {
		dev_list_free();
		return -1;
	}
	dev_info *d;
	list_for_each_entry(d, &dev_list, list) {
		/* the dump's WAN interfaces are in the list too */
		if (strncmp(d->ifname, "lan", 3) != 0 || !d->l3_device[0])
			continue;
		bool seen = false;
		for (size_t i = 0; i < n; i++)
			seen = seen || !strcmp(out[i], d->l3_device);
		if (seen)
			continue;
		if (dns_guard_ifname_ok(d->l3_device) && n < DNS_GUARD_DEVS_MAX) {
			copy_text(out[n++], d->l3_device);
			continue;
		}
		char shown[64], ifn[64];
		printable_copy(shown, d->l3_device);
		printable_copy(ifn, d->ifname);
		int w = snprintf(refused + used, sizeof(refused) - used, "%s\"%s\" of %s",
			used ? ", " : "", shown, ifn);
		if (w > 0)
			used = std::min(sizeof(refused) - 1, used + (size_t)w);
	}
	dev_list_free();
	if (strcmp(refused, g_guard.refused) != 0 && refused[0])
		ULOG_ERR("dns guard: LAN devices left out (no interface name iptables takes, or "
			"more than %d): %s\n", DNS_GUARD_DEVS_MAX, refused);
	copy_text(g_guard.refused, refused);
	return (int)n;
}

/* While the guard is on: the LAN devices asked for again; the chains are
 * written when they are not those of the rules in place. */
void guard_check(struct uloop_timeout *t)
{
	if (!guard_on())
		return;
	ifname devs[DNS_GUARD_DEVS_MAX];
	int got = lan_devices(devs);
	if (got < 0) {
		/* the rules in place stay; asked again soon */
		if (!g_guard.unanswered)
			ULOG_NOTE("dns guard: the network manager does not answer; the LAN devices "
				"are asked for again in %d s\n", DNS_GUARD_WAIT_MS / 1000);
		g_guard.unanswered = true;
		uloop_timeout_set(&guard_check_timeout, DNS_GUARD_WAIT_MS);
		return;
	}
	g_guard.unanswered = false;
	size_t n = (size_t)got;
	bool same = g_guard.devs_known && n == g_guard.ndevs;
	for (size_t i = 0; same && i < n; i++)
		same = !strcmp(devs[i], g_guard.devs[i]);
	if (!same) {
		if (!n)
			ULOG_NOTE("dns guard: no LAN device is known; the guard covers none until "
				"one is\n");
		memcpy(g_guard.devs, devs, sizeof(devs));
		g_guard.ndevs = n;
		g_guard.devs_known = true;
		chains_request();
	}
	uloop_timeout_set(&guard_check_timeout, n ? DNS_GUARD_CHECK_MS : DNS_GUARD_WAIT_MS);
}

void guard_switch_on(void)
{
	g_guard.touched = true;
	g_guard.devs_known = false;
	mark_set();
	/* the devices are asked for on the loop's next turn, outside the
	 * call that switched the guard on */
	uloop_timeout_set(&guard_check_timeout, 0);
}

void guard_switch_off(void)
{
	uloop_timeout_cancel(&guard_check_timeout);
	g_guard.devs_known = false;
	g_guard.ndevs = 0;
	chains_request();
	mark_clear();
}

/* the chain of `table` in `family` in one commit: the rules while the
 * guard is on and its devices are known, empty otherwise */
int chain_build(load_job &job, int family, const char *table)
{
	std::vector<std::string> devs, rules;
	if (guard_on() && g_guard.devs_known)
		for (size_t i = 0; i < g_guard.ndevs; i++)
			devs.emplace_back(g_guard.devs[i]);
	rules = dns_guard_rules(table, devs);
	std::vector<const char *> lines;
	for (const auto &r : rules)
		lines.push_back(r.c_str());
	return load_chain(job, family, table, DNS_GUARD_CHAIN, lines) ? 0 : -1;
}

int nat4_build(load_job &job)
{
	return chain_build(job, 4, "nat");
}

int filter4_build(load_job &job)
{
	return chain_build(job, 4, "filter");
}

int filter6_build(load_job &job)
{
	return chain_build(job, 6, "filter");
}

/* The IPv6 nat chain is written only where the firewall could hook it:
 * a kernel without IPv6 NAT has no nat table to hook it into. The probe
 * asks every time, so a firewall that gains the hook is followed. */
load_step_verdict nat6_probe_failed(load_job &job, const char *out)
{
	/* the probe is the first step; a failed commit is retried */
	if (job.next != 0)
		return LOAD_STEP_FAILED;
	if (g_guard.nat6 != 0)
		ULOG_NOTE("dns guard: no IPv6 NAT here (" DNS_GUARD_CHAIN " is not hooked into "
			"ip6tables' nat PREROUTING): plain DNS over IPv6 from the LAN to other "
			"servers is dropped instead of answered by the router\n");
	g_guard.nat6 = 0;
	/* nothing to write: the filter chain drops those queries */
	job.count = 1;
	return LOAD_STEP_DONE;
}

void nat6_ended(load_job &job, bool ok)
{
	if (ok && job.count > 1) {
		if (g_guard.nat6 == 0)
			ULOG_NOTE("dns guard: IPv6 NAT is there now: plain DNS over IPv6 from the LAN "
				"is answered by the router\n");
		g_guard.nat6 = 1;
	}
}

const load_hooks nat6_hooks = { nat6_probe_failed, nat6_ended };

int nat6_build(load_job &job)
{
	job.hooks = &nat6_hooks;
	if (!load_cmd(job, 0, "ip6tables -w " XT_WAIT " -t nat -C PREROUTING -j " DNS_GUARD_CHAIN))
		return -1;
	return chain_build(job, 6, "nat");
}

} // namespace

/* after the domain list's own chain at start-up, in the lists' order */
struct load_queue dns_guard_nat4_queue = { DNS_GUARD_CHAIN " (nat)", nat4_build,
	&domain_chain_queue };
struct load_queue dns_guard_nat6_queue = { DNS_GUARD_CHAIN " (nat, IPv6)", nat6_build,
	&domain_chain_queue };
struct load_queue dns_guard_filter4_queue = { DNS_GUARD_CHAIN, filter4_build,
	&domain_chain_queue };
struct load_queue dns_guard_filter6_queue = { DNS_GUARD_CHAIN " (IPv6)", filter6_build,
	&domain_chain_queue };

bool dns_guard_ifname_ok(std::string_view name)
{
	if (name.empty() || name.size() >= sizeof(ifname) || name[0] == '-')
		return false;
	for (char c : name)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
				strchr("-_.:@", c)))
			return false;
	return true;
}

std::vector<std::string> dns_guard_rules(const char *table, std::span<const std::string> devs)
{
	std::vector<std::string> rules;
	const std::string head = "-A " DNS_GUARD_CHAIN " -i ";
	bool nat = !strcmp(table, "nat");
	for (const auto &dev : devs) {
		if (nat) {
			/* queries to the router itself are its resolver's already */
			for (const char *proto : { "udp", "tcp" })
				rules.push_back(head + dev + " -p " + proto + " -m " + proto +
					" --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT");
			continue;
		}
		/* plain DNS here is what NAT let past: a connection older than
		 * the guard, or IPv6 without NAT */
		for (const char *port : { "53", "853" })
			for (const char *proto : { "udp", "tcp" })
				rules.push_back(head + dev + " -p " + proto + " -m " + proto +
					" --dport " + port + " -j DROP");
	}
	return rules;
}

void dns_guard_load(struct uci_package *p)
{
	g_dns_guard = 0;
	g_guard.given = false;
	if (!p)
		return;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		if (strcmp(s->type, "save") != 0)
			continue;
		struct uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);
			if (o->type == UCI_TYPE_STRING && !strcmp(oe->name, "dns_guard")) {
				g_dns_guard = atoi(o->v.string);
				g_guard.given = true;
			}
		}
	}
}

void dns_guard_save(struct direct_uci *h)
{
	if (g_guard.given || g_dns_guard)
		direct_uci_add_option(h, "option", "dns_guard", nullptr, (int64_t)g_dns_guard);
}

int do_domain_filter_dns_guard_set(const int *value)
{
	if (!value || *value == g_dns_guard)
		return FILTER_OK;
	bool was_on = guard_on();
	g_dns_guard = *value;
	g_guard.given = true;
	if (guard_on() != was_on) {
		if (guard_on())
			guard_switch_on();
		else
			guard_switch_off();
	}
	uloop_timeout_set(&domain_save_timeout, FILTER_DEBOUNCE_MS);
	return FILTER_OK;
}

void dns_guard_start(void)
{
	g_guard.touched = false;
	g_guard.devs_known = false;
	g_guard.ndevs = 0;
	g_guard.nat6 = -1;
	g_guard.refused[0] = '\0';
	g_guard.unanswered = false;
	if (guard_on()) {
		guard_switch_on();
	} else if (mark_clear()) {
		/* a run that died with the guard on left its rules */
		g_guard.touched = true;
		chains_request();
	}
}

void dns_guard_stop(void)
{
	uloop_timeout_cancel(&guard_check_timeout);
	if (!g_guard.touched && !mark_clear())
		return;
	load_run_now("iptables -t nat -F " DNS_GUARD_CHAIN, true);
	/* where it could not be hooked there is none to flush */
	if (g_guard.nat6 != 0)
		load_run_now("ip6tables -t nat -F " DNS_GUARD_CHAIN, true);
	load_run_now("iptables -F " DNS_GUARD_CHAIN, true);
	load_run_now("ip6tables -F " DNS_GUARD_CHAIN, true);
	mark_clear();
	g_guard.touched = false;
	g_guard.devs_known = false;
	g_guard.ndevs = 0;
}

int dns_guard_match_reply(struct blob_buf *buf)
{
	if (resolver_match_reply(buf) != 0)
		return -1;
	return blobmsg_add_u32(buf, "dns_guard", (uint32_t)g_dns_guard) ? -1 : 0;
}
