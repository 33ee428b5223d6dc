/* The daemon's process: logging, start-up of the three lists, the bus, the
 * event loop, and the teardown of the kernel state. */
#include <csignal>
#include <cstdio>

#include "dns_guard.h"
#include "domain.h"
#include "filter.h"
#include "ip_filter.h"
#include "mac.h"
#include "loads.h"
#include "resolver.h"

int log_init(void)
{
	ulog_open(ULOG_STDIO, LOG_USER, NULL);
	ulog_threshold(LOG_INFO);
	return 0;
}

/* MAC, domain, IP: each list is loaded and its mode rules are asked for
 * before any request can arrive; no command is waited for, so the bus is
 * served at once. The sets are refilled a second later. */
int domain_filter_init(void)
{
	workdir_init();

	INIT_LIST_HEAD(&mac_cfg_list);
	mac_set_create();
	mac_filter_param_load();
	mac_filter_mode_apply();
	uloop_timeout_set(&mac_ipset_timeout, FILTER_DEBOUNCE_MS);

	/* the package says which way names are matched, and so which sets
	 * to create; loading it runs no command. The way's loads (and the
	 * mode's rules) are asked for once the way is known: at once, or
	 * when the kernel has answered the probe. */
	INIT_LIST_HEAD(&domain_cfg_list);
	domain_filter_param_load();
	/* the refill a second later; an answer after it fills the set itself */
	uloop_timeout_set(&domain_ipset_timeout, FILTER_DEBOUNCE_MS);
	domain_way_start();
	/* plain DNS from the LAN to the router's resolver, when asked for */
	dns_guard_start();

	/* the first time check, a second later, writes the IP chain */
	INIT_LIST_HEAD(&ip_cfg_list);
	INIT_LIST_HEAD(&dev_list);
	ip_filter_param_load();
	ip_time_check_start();
	return 0;
}

/* Pending saves first; then the running loads are killed, and IP, domain,
 * MAC are torn down, a set destroyed only once no chain refers to it. Each
 * command of the teardown ends within the stop's budget, whatever holds
 * the xtables lock. Pending rebuilds die with the loop. */
int domain_filter_finalize(void)
{
	/* a change was answered with status 0: a save running is waited for,
	 * one still waiting for its second is written now */
	save_state *const saves[] = { &ip_save_state, &domain_save_state, &mac_save_state };
	saves_stop(saves);
	uloop_timeout_cancel(&ip_time_check_timeout);
	loads_stop();

	ip_cfg_free_all();
	load_run_now("iptables -F NEW_IP_FILTER", true);

	domain_cfg_free_all();
	if (g_domain_way == DOMAIN_WAY_RESOLVER) {
		resolver_stop();
	} else {
		load_run_now("iptables -F DOMAIN_FILTER", true);
		load_run_now("ipset destroy domain_filter_dns_list");
		/* a refill killed above may have left its temporary set */
		load_run_now("ipset -q destroy " DOMAIN_SET_SWAP);
	}

	mac_cfg_free_all();
	load_run_now("iptables -F NEW_MAC_FILTER", true);
	load_run_now("ip6tables -F NEW_MAC_FILTER", true);
	load_run_now("ipset destroy mac_filter_mac_list");
	load_run_now("ipset -q destroy " MAC_SET_SWAP);

	/* the DNS guard's chains, after the lists' own teardown */
	dns_guard_stop();
	return 0;
}

#ifndef DOMAIN_FILTER_NO_MAIN
static sigset_t stop_signals;

/* uloop_run forgets a stop that came before it started, and start-up on a
 * full package takes a while: hold SIGINT and SIGTERM back until the loop
 * runs, then let a pending one end it. */
static void stop_signals_release(struct uloop_timeout *t)
{
	sigprocmask(SIG_UNBLOCK, &stop_signals, NULL);
}

static struct uloop_timeout stop_signals_timeout = { .cb = stop_signals_release };

int main(int argc, char **argv)
{
	/* stdout goes to the system log through a pipe: a trace line must get
	 * there when it is printed, not when a full buffer is flushed */
	setvbuf(stdout, NULL, _IOLBF, 0);

	log_init();
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	sigprocmask(SIG_BLOCK, &stop_signals, NULL);
	uloop_init();
	uloop_timeout_set(&stop_signals_timeout, 0);
	/* The object is on the bus before the lists are read (a full package
	 * takes a while): a call that comes meanwhile waits in the socket and
	 * is answered, from the lists loaded, once the loop runs. Without a
	 * bus the lists, rules and timers still work. */
	domain_filter_ubus_init();
	domain_filter_init();
	uloop_run();
	domain_filter_ubus_clean();
	domain_filter_finalize();
	uloop_done();
	return 0;
}
#endif
