/* Turns the rules in force into NEW_IP_FILTER through one background
 * iptables-restore run. */
#include <arpa/inet.h>
#include <netdb.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "ip_filter.h"
#include "loads.h"
#include "text.h"

struct uloop_timeout ip_rule_timeout = { .cb = ip_rule_compile };

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

/* iptables-restore takes a file whole or not at all, so one value it would
 * refuse must keep its rule out rather than leave the chain empty. The check
 * takes a value only in a form that iptables on the router loads and reads
 * as it is written: plain decimal numbers (iptables reads 010 as octal 8 and
 * takes hex), whole dotted addresses (it fills a short one with zeros), no
 * host names (they would be looked up in DNS while the firewall loads), and
 * names of ports and protocols only through the same resolver iptables asks
 * on the same machine. */

/* no sign, no leading zero, no hex */
static bool parse_decimal(std::string_view s, unsigned max, unsigned *out)
{
	unsigned v = 0;

	if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0'))
		return false;
	for (char ch : s) {
		if (ch < '0' || ch > '9')
			return false;
		v = v * 10 + unsigned(ch - '0');
	}
	if (v > max)
		return false;
	if (out)
		*out = v;
	return true;
}

/* four decimal parts */
static bool parse_ipv4(std::string_view s, uint32_t *out)
{
	uint32_t v = 0;
	unsigned part;

	for (int i = 0; i < 4; ++i) {
		size_t dot = i < 3 ? s.find('.') : s.size();
		if (dot == s.npos || !parse_decimal(s.substr(0, dot), 255, &part))
			return false;
		v = v << 8 | part;
		s.remove_prefix(std::min(dot + 1, s.size()));
	}
	*out = v;
	return true;
}

/* an address, a prefix a.b.c.d/n, a netmask a.b.c.d/m.m.m.m or a range a-b */
static bool addr_text_ok(std::string_view s)
{
	uint32_t a, b;
	size_t cut;

	if (s.empty())
		return true;
	/* a reversed range loads but never matches */
	if ((cut = s.find('-')) != s.npos)
		return parse_ipv4(s.substr(0, cut), &a) && parse_ipv4(s.substr(cut + 1), &b) &&
		       a <= b;
	if ((cut = s.find('/')) == s.npos)
		return parse_ipv4(s, &a);
	std::string_view mask = s.substr(cut + 1);
	return parse_ipv4(s.substr(0, cut), &a) &&
	       (mask.find('.') != mask.npos ? parse_ipv4(mask, &b) : parse_decimal(mask, 32, nullptr));
}

static bool port_given(const char *port)
{
	return port[0] && strcmp(port, "all") != 0;
}

static bool proto_given(const char *proto)
{
	return proto[0] && strcmp(proto, "all") != 0;
}

/* the port text as the rule line carries it: the first '-' turned into ':' */
static void port_written(char (&text)[32], const char *port)
{
	char *dash;

	strcpy_size(text, port, sizeof(text));
	if ((dash = strchr(text, '-')))
		*dash = ':';
}

/* One end of a port range: a decimal number, or a service name listed for
 * the protocol (iptables' tcp match asks getservbyname the same way; its
 * udp match takes more on some versions, never less). */
static bool port_end_ok(std::string_view s, const char *proto, unsigned *out)
{
	char name[32];
	const struct servent *se;

	if (s.find_first_not_of("0123456789") == s.npos)
		return parse_decimal(s, 65535, out);
	if (s.size() >= sizeof(name))
		return false;
	memcpy(name, s.data(), s.size());
	name[s.size()] = '\0';
	if (!(se = getservbyname(name, proto)))
		return false;
	*out = ntohs(uint16_t(se->s_port));
	return true;
}

/* a port, a range p:q, or an open range p: or :q (either end left out) */
static bool port_text_ok(const char *port, const char *proto)
{
	char text[32];
	unsigned lo = 0, hi = 65535;

	port_written(text, port);
	std::string_view s = text;
	size_t cut = s.find(':');
	if (cut == s.npos)
		return port_end_ok(s, proto, &lo);
	std::string_view from = s.substr(0, cut), to = s.substr(cut + 1);
	return (from.empty() || port_end_ok(from, proto, &lo)) &&
	       (to.empty() || port_end_ok(to, proto, &hi)) && lo <= hi;
}

/* iptables folds the protocol name to lower case before looking it up */
static void lower_copy(char (&dst)[32], const char *src)
{
	size_t i = 0;

	for (; src[i] && i < sizeof(dst) - 1; ++i)
		dst[i] = char(tolower(static_cast<unsigned char>(src[i])));
	dst[i] = '\0';
}

/* Names iptables knows without the resolver (in every version a router
 * runs); the rest come from getprotobyname, which iptables asks too. */
static constexpr const char *builtin_protos[] = {
	"tcp", "udp", "udplite", "icmp", "esp", "ah", "sctp", "all",
};

static bool proto_known(const char *proto)
{
	char low[32];

	if (strcmp(proto, "TCP+UDP") == 0 || parse_decimal(proto, 255, nullptr))
		return true;
	lower_copy(low, proto);
	for (const char *p : builtin_protos)
		if (strcmp(low, p) == 0)
			return true;
	return getprotobyname(low) != nullptr;
}

/* A port makes iptables load the match named after the protocol (a number
 * is first turned into its name). The package brings only tcp's and udp's
 * matches: with any other protocol the port refuses the whole file. Fills
 * the protocols of the rule's passes and returns how many; 0 when the
 * protocol takes no port. */
static int port_protos(const char *proto, const char *(&out)[2])
{
	char low[32];

	if (strcmp(proto, "TCP+UDP") == 0) {
		out[0] = "tcp";
		out[1] = "udp";
		return 2;
	}
	lower_copy(low, proto);
	if (strcmp(low, "tcp") == 0 || strcmp(low, "6") == 0)
		out[0] = "tcp";
	else if (strcmp(low, "udp") == 0 || strcmp(low, "17") == 0)
		out[0] = "udp";
	else
		return 0;
	return 1;
}

struct ip_rule_fault ip_rule_check(const struct ip_cfg *c)
{
	const struct ip_rule_fault texts[] = {
		{ "src_ip", c->src_ip }, { "dst_ip", c->dst_ip }, { "proto", c->proto },
		{ "src_port", c->src_port }, { "dst_port", c->dst_port },
	};
	const char *protos[2];
	int n;

	/* every text stays one option value of one line */
	for (const auto &t : texts)
		if (text_unsafe_for_line(t.text))
			return t;
	if (!addr_text_ok(c->src_ip))
		return texts[0];
	if (!addr_text_ok(c->dst_ip))
		return texts[1];
	if (!proto_given(c->proto))
		return {}; /* no protocol: the ports are not written */
	if (!proto_known(c->proto))
		return texts[2];
	n = port_protos(c->proto, protos);
	for (const auto &t : { texts[3], texts[4] }) {
		if (!port_given(t.text))
			continue;
		if (n == 0)
			return t;
		for (int i = 0; i < n; ++i)
			if (!port_text_ok(t.text, protos[i]))
				return t;
	}
	return {};
}

/* A match text grows at its end and is cut at its size. */
struct match_text {
	char s[256];
	size_t len;
};

__attribute__((format(printf, 2, 3)))
static void match_add(match_text &m, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (m.len >= sizeof(m.s) - 1)
		return;
	va_start(ap, fmt);
	n = vsnprintf(m.s + m.len, sizeof(m.s) - m.len, fmt, ap);
	va_end(ap);
	if (n > 0)
		m.len = std::min(m.len + size_t(n), sizeof(m.s) - 1);
}

static void add_port(match_text &fwd, match_text &rev, const char *port,
	const char *fwd_opt, const char *rev_opt)
{
	char text[32];

	if (!port_given(port))
		return;
	port_written(text, port);
	match_add(fwd, " %s %s", fwd_opt, text);
	match_add(rev, " %s %s", rev_opt, text);
}

/* proto: the protocol of this pass (tcp or udp for a "TCP+UDP" rule) */
static void build_matches(const ip_cfg *c, const char *proto, match_text &fwd,
	match_text &rev)
{
	char proto_text[32];

	if (c->src_ip[0]) {
		if (strchr(c->src_ip, '-')) {
			match_add(fwd, " -m iprange --src-range %s", c->src_ip);
			match_add(rev, " -m iprange --dst-range %s", c->src_ip);
		} else {
			match_add(fwd, " -s %s", c->src_ip);
			match_add(rev, " -d %s", c->src_ip);
		}
	}
	if (c->dst_ip[0]) {
		if (strchr(c->dst_ip, '-')) {
			match_add(fwd, " -m iprange --dst-range %s", c->dst_ip);
			match_add(rev, " -m iprange --src-range %s", c->dst_ip);
		} else {
			match_add(fwd, " -d %s", c->dst_ip);
			match_add(rev, " -s %s", c->dst_ip);
		}
	}
	if (!proto_given(c->proto))
		return;
	format_text(proto_text, "%s", proto);
	match_add(fwd, " -p %s", proto_text);
	match_add(rev, " -p %s", proto_text);
	add_port(fwd, rev, c->src_port, "--sport", "--dport");
	add_port(fwd, rev, c->dst_port, "--dport", "--sport");
}

/* A kernel device name iptables takes for -i/-o. */
static bool device_ok(const char *dev)
{
	size_t len = strnlen(dev, 16);

	return len > 0 && len < 16 && !text_unsafe_for_line(dev) && !strchr(dev, '/');
}

/* Calls fn with each device an in_dev/out_dev word selects, "" standing
 * for any interface, and returns how many. Walking dev_list each time
 * needs no storage, so a selection of any size is written whole. */
template <typename F>
static int for_each_device(const char *word, F &&fn)
{
	dev_info *d;
	int n = 0;

	if (!word[0] || strcmp(word, "all") == 0) {
		fn("");
		return 1;
	}
	if (strcmp(word, "all_lan") == 0) {
		fn("br-lan+");
		fn("srv-ppp+");
		return 2;
	}
	bool all_wan = strcmp(word, "all_wan") == 0;
	list_for_each_entry(d, &dev_list, list) {
		if (!device_ok(d->l3_device))
			continue;
		if (all_wan ? strstr(d->ifname, "wan") != nullptr : strcmp(d->dev_name, word) == 0) {
			fn(d->l3_device);
			++n;
		}
	}
	return n;
}

/* One rule line, put together with plain copies: a big chain is some
 * sixteen thousand lines, so no format is parsed per line. Every piece is
 * bounded (a match text, two device names, a fixed tail), and so is the
 * line. */
struct rule_line {
	char s[512];
	size_t len;
};

static void line_put(rule_line &l, std::string_view v)
{
	size_t n = std::min(v.size(), sizeof(l.s) - l.len);

	memcpy(l.s + l.len, v.data(), n);
	l.len += n;
}

/* " -i br-lan+"; nothing for "any interface" */
static void line_put_device(rule_line &l, std::string_view opt, const char *dev)
{
	if (!dev[0])
		return;
	line_put(l, opt);
	line_put(l, dev);
}

static void put_line(FILE *f, const match_text &m, std::string_view in_opt, const char *in,
	std::string_view out_opt, const char *out, std::string_view tail)
{
	rule_line l;

	l.len = 0;
	line_put(l, "-A " IP_FILTER_CHAIN " ");
	line_put(l, std::string_view(m.s, m.len));
	line_put_device(l, in_opt, in);
	line_put_device(l, out_opt, out);
	line_put(l, tail);
	fwrite_unlocked(l.s, 1, l.len, f);
}

int ip_rule_lines(FILE *f, const struct ip_cfg *c)
{
	auto none = [](const char *) {};
	bool both = strcmp(c->proto, "TCP+UDP") == 0;
	int pairs = 0;

	if (!for_each_device(c->in_dev, none) || !for_each_device(c->out_dev, none))
		return 0;

	for (int pass = 0; pass < (both ? 2 : 1); ++pass) {
		match_text fwd = {}, rev = {};

		build_matches(c, both ? (pass ? "udp" : "tcp") : c->proto, fwd, rev);
		for_each_device(c->in_dev, [&](const char *in) {
			for_each_device(c->out_dev, [&](const char *out) {
				if (c->strategy == 0) {
					put_line(f, fwd, " -i ", in, " -o ", out, " -j ACCEPT\n");
					put_line(f, rev, " -o ", in, " -i ", out, " -m conntrack"
						" --ctstate ESTABLISHED,RELATED -j ACCEPT\n");
				} else {
					put_line(f, fwd, " -i ", in, " -o ", out, " -j DROP\n");
				}
				++pairs;
			});
		});
	}
	return pairs;
}

/* for a log line: control characters as '?' */
template <size_t N>
static void printable_copy(char (&dst)[N], const char *src)
{
	copy_text(dst, src);
	for (char *p = dst; *p; ++p)
		if ((*p > 0 && *p < ' ') || *p == 0x7f)
			*p = '?';
}

static void ip_rule_left_out(const ip_cfg *c, const char *why, const char *field,
	const char *value)
{
	char name[sizeof(c->name)], text[64];

	printable_copy(name, c->name);
	printable_copy(text, value);
	ULOG_ERR("ip rule %d %s: %s %s \"%s\", rule left out\n", c->id, name, why, field, text);
}

/* Writes the lines of one rule in force, or gives the rule up with a log
 * line when iptables would refuse one of its texts or no interface it
 * names is there now; returns the interface pairs written. */
static int ip_rule_write(FILE *f, const ip_cfg *c)
{
	auto none = [](const char *) {};
	ip_rule_fault bad = ip_rule_check(c);

	if (bad.field) {
		ip_rule_left_out(c, "bad", bad.field, bad.text);
		return 0;
	}
	if (!for_each_device(c->in_dev, none)) {
		ip_rule_left_out(c, "no interface for", "in_dev", c->in_dev);
		return 0;
	}
	if (!for_each_device(c->out_dev, none)) {
		ip_rule_left_out(c, "no interface for", "out_dev", c->out_dev);
		return 0;
	}
	return ip_rule_lines(f, c);
}

int ip_rule_write_all(FILE *f)
{
	ip_cfg *c;
	int pairs = 0;

	fwrite("*filter\n", 1, 8, f);
	fprintf(f, ":%s -\n", IP_FILTER_CHAIN);
	list_for_each_entry(c, &ip_cfg_list, list)
		if (c->active)
			pairs += ip_rule_write(f, c);
	fwrite("COMMIT\n", 1, 7, f);
	return pairs;
}

/* The chain as the rules in force are when the job starts, in one commit:
 * the input's ":NEW_IP_FILTER -" line empties the chain in the same commit
 * that adds the rules, so a reader never sees it empty between the two,
 * and a restore that fails leaves the old chain whole until it is tried
 * again. Nothing in force commits an empty chain the same way. */
static int ip_chain_build(load_job &job)
{
	unique_file f(load_input(job));
	if (!f)
		return -1;
	ip_dev_discover();
	ip_rule_write_all(f.get());
	dev_list_free();
	if (!load_input_close(job, f.release()))
		return -1;
	return load_cmd_args(job, LOAD_STDIN, { "iptables-restore", "-w", XT_WAIT, "-n" }) ? 0 : -1;
}

struct load_queue ip_chain_queue = { IP_FILTER_CHAIN, ip_chain_build };

void ip_rule_compile(struct uloop_timeout *t)
{
	load_request(ip_chain_queue, LOAD_FILL, false);
}

int do_ip_filter_rule_reload(int32_t delay)
{
	uloop_timeout_set(&ip_rule_timeout, delay ? delay : FILTER_DEBOUNCE_MS);
	return 0;
}
