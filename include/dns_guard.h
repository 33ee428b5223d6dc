/* The DNS guard: devices on the LAN cannot step around the domain filter
 * with a DNS server of their own.
 *
 * Both ways of matching names depend on the DNS answers a device gets: the
 * kernel's hash:dns and the resolver way learn addresses from them. With
 * the guard on (option dns_guard 1 of the section param), traffic that
 * comes in on a LAN device (the LAN interfaces of the network manager's
 * dump):
 *   - plain DNS (UDP and TCP port 53) addressed to anything but the router
 *     is redirected to the router's own resolver (REDIRECT in the nat
 *     table's PREROUTING, both families), so its answer passes the router's
 *     matching; where the kernel has no IPv6 NAT, such IPv6 queries are
 *     dropped instead;
 *   - DNS over TLS and over QUIC (TCP and UDP port 853) is dropped, and so
 *     is plain DNS that NAT let past (a connection older than the guard).
 * The rules live in DNS_GUARD_CHAIN of the nat and the filter table of
 * both families; the firewall include creates and hooks them, the daemon
 * writes each in one commit and empties them when the guard goes off and
 * at the stop. */
#ifndef DF_DNS_GUARD_H
#define DF_DNS_GUARD_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct uci_package;
struct direct_uci;
struct blob_buf;
struct load_queue;

#define DNS_GUARD_CHAIN "DOMAIN_FILTER_DNS_GUARD"
/* In the working directory while the guard's rules may be in the kernel: a
 * start with the guard off that finds it (a run that died with the guard
 * on, its switch-off not saved) empties the chains. */
#define DNS_GUARD_MARK "dns_guard"
/* how often the LAN devices are asked for while the guard is on, and how
 * soon again while none is known (a start before the LAN is up) */
#define DNS_GUARD_CHECK_MS 30000
#define DNS_GUARD_WAIT_MS 5000
#define DNS_GUARD_DEVS_MAX 32

/* The value as set: 1 is on, every other value off; saved and reported as
 * it was set, like the mode. */
extern int g_dns_guard;
/* the chain in nat and filter, each family a queue of its own */
extern struct load_queue dns_guard_nat4_queue;
extern struct load_queue dns_guard_nat6_queue;
extern struct load_queue dns_guard_filter4_queue;
extern struct load_queue dns_guard_filter6_queue;

/* The option dns_guard of a "save" section of the loaded package (p may
 * be null: off); the last one wins. */
void dns_guard_load(struct uci_package *p);
/* Adds the option to the section the handle has open, once it was given
 * (in UCI or over the bus) or is not 0. */
void dns_guard_save(struct direct_uci *h);
/* The action "set_dns_guard": a new value is stored, the chains follow,
 * the package is saved a second later. Always 0. */
int do_domain_filter_dns_guard_set(const int *value);
/* Start-up, after the package was loaded. */
void dns_guard_start(void);
/* Stop: the chains emptied (bounded, as the others' flushes). */
void dns_guard_stop(void);
/* The reply of "get_match": how names are matched, and "dns_guard". 0, or
 * -1 when buf cannot grow. */
int dns_guard_match_reply(struct blob_buf *buf);

/* The rules of DNS_GUARD_CHAIN in `table` ("nat" or "filter") for the LAN
 * devices `devs`, as restore lines. */
std::vector<std::string> dns_guard_rules(const char *table, std::span<const std::string> devs);
/* Whether iptables takes `name` as a whole interface name in a restore
 * line: 1 to 15 bytes of letters, digits and "-_.:@", not led by '-'. */
bool dns_guard_ifname_ok(std::string_view name);

#endif
