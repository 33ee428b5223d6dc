/* The cases of the IP rule check, shared by its unit test and by the
 * integration test that loads the line of every case with the real
 * iptables-restore, so the check cannot drift from iptables. */
#ifndef IP_CHECK_CASES_H
#define IP_CHECK_CASES_H

#include "ip_filter.h"
#include "text.h"

namespace ip_check {

// The defaults describe a tcp rule with no addresses or ports, so a case names just the fields it
// is about. An empty text means the field is not set.
struct texts {
	const char *src_ip = "";
	const char *dst_ip = "";
	const char *proto = "tcp";
	const char *src_port = "";
	const char *dst_port = "";
};

// A row is one of three kinds. With refused null the rule must be written. With refused alone, the
// check gives it up and no claim is made that iptables would load it. With both set, iptables
// loads the line here but the check still gives it up, for the reason in loads_here.
struct check_case {
	const char *name;
	texts t;
	/* the field the check gives the rule up for; null: the rule is written */
	const char *refused = nullptr;
	/* set when the iptables of this machine loads what the check gives
	 * up: why the rule is given up all the same */
	const char *loads_here = nullptr;
};

/* why some forms that load here are given up */
inline constexpr const char *octal = "iptables reads a leading zero as octal";
// The same number can be spelled in decimal and be accepted: "0x8" is prefix 8, "0x2f" is protocol
// 47 and "0x50" is port 80. The octal reason above works alike, with "010" for 8 and "057" for 47.
// "08" is no octal number, so its row carries no such reason.
inline constexpr const char *hex = "iptables reads 0x as hex";
// Used for addresses of fewer than four parts, such as "10.0.1" or "10", and for a range whose
// ends are short. The check wants four parts written out.
inline constexpr const char *short_addr = "iptables fills a short address with zeros";
// Goes with sctp and dccp rules that have a port, whether the protocol is given by name or by
// number. The protocol alone is fine: the sctp row without ports is written.
inline constexpr const char *no_match = "the package installs no match for this protocol's ports";
// Applies to a reversed address range and to a reversed udp port range such as "90:80". The
// reversed tcp range "20-10" is refused without this reason.
inline constexpr const char *never = "loads with a warning and never matches";

// A refused text is compared with the field names as a string, so it must be spelled exactly like
// the member of texts it stands for. Where a row could be faulted in two places, it pins which
// field is reported: "06" with port 22 is refused for proto, icmp with port 8 for src_port. The
// protocol decides how ports are judged: "x" passes with "all", where ports are not written, but
// white space is refused even then. A udp port of 70000 modulo 65536 would be 4464, a port nobody
// asked for.
inline constexpr check_case cases[] = {
	/* addresses */
	{ "plain address", { .src_ip = "192.168.1.1" } },
	{ "lowest and highest address", { .src_ip = "0.0.0.0", .dst_ip = "255.255.255.255" } },
	{ "prefix 0", { .src_ip = "0.0.0.0/0" } },
	{ "prefix 32", { .dst_ip = "10.1.2.3/32" } },
	{ "host bits under a prefix", { .dst_ip = "10.1.2.3/8" } },
	{ "prefix 33", { .dst_ip = "10.1.2.3/33" }, "dst_ip" },
	{ "prefix empty", { .dst_ip = "10.1.2.3/" }, "dst_ip" },
	{ "prefix 08", { .dst_ip = "10.0.0.0/08" }, "dst_ip" },
	{ "prefix in octal", { .dst_ip = "10.0.0.0/010" }, "dst_ip", octal },
	{ "prefix in hex", { .dst_ip = "10.0.0.0/0x8" }, "dst_ip", hex },
	{ "dotted netmask", { .src_ip = "10.0.0.0/255.0.0.0" } },
	{ "dotted netmask with a gap", { .src_ip = "10.0.0.0/255.0.255.0" } },
	{ "dotted netmask of three parts", { .src_ip = "10.0.0.0/255.0.0" }, "src_ip" },
	{ "dotted netmask part above 255", { .src_ip = "10.0.0.0/255.256.0.0" }, "src_ip" },
	{ "range", { .src_ip = "10.0.0.1-10.0.0.9" } },
	{ "range of one address", { .dst_ip = "10.0.0.5-10.0.0.5" } },
	{ "range reversed", { .src_ip = "10.0.0.9-10.0.0.1" }, "src_ip", never },
	{ "range open end", { .src_ip = "10.0.0.1-" }, "src_ip" },
	{ "range of three", { .src_ip = "10.0.0.1-10.0.0.2-10.0.0.3" }, "src_ip" },
	{ "range with a prefix", { .dst_ip = "1.2.3.0/24-1.2.3.9" }, "dst_ip" },
	{ "range of short addresses", { .dst_ip = "10.0.1-10.0.2" }, "dst_ip", short_addr },
	{ "three parts", { .src_ip = "10.0.1" }, "src_ip", short_addr },
	{ "one part", { .src_ip = "10" }, "src_ip", short_addr },
	{ "part in octal", { .src_ip = "010.1.1.1" }, "src_ip", octal },
	{ "part above 255", { .src_ip = "256.1.1.1" }, "src_ip" },
	{ "host name", { .src_ip = "localhost" }, "src_ip",
	  "a name would be looked up in DNS while the firewall loads" },
	{ "name that does not resolve", { .src_ip = "bogus..x" }, "src_ip" },
	{ "address list", { .dst_ip = "1.2.3.4,5.6.7.8" }, "dst_ip",
	  "iptables makes a rule per address; the field holds one address or range" },
	{ "negation", { .src_ip = "!1.2.3.4" }, "src_ip" },
	{ "ipv6", { .src_ip = "fe80::1" }, "src_ip" },
	{ "tab", { .src_ip = "1.2.3.4\t" }, "src_ip",
	  "white space would split a value on the restore line" },

	/* protocols */
	{ "udp", { .proto = "udp" } },
	{ "upper case name", { .proto = "TCP" } },
	{ "mixed case name", { .proto = "Gre" } },
	{ "icmp", { .proto = "icmp" } },
	{ "sctp without ports", { .proto = "sctp" } },
	{ "ALL", { .proto = "ALL" } },
	{ "number", { .proto = "47" } },
	{ "number 0", { .proto = "0" } },
	{ "number 255", { .proto = "255" } },
	{ "number 256", { .proto = "256" }, "proto" },
	{ "number in octal", { .proto = "057" }, "proto", octal },
	{ "number in hex", { .proto = "0x2f" }, "proto", hex },
	{ "unknown name", { .proto = "tcpx" }, "proto" },
	{ "tcp+udp is not a name", { .proto = "tcp+udp" }, "proto" },
	{ "negation", { .proto = "!tcp" }, "proto" },
	{ "quoted", { .proto = "\"tcp\"" }, "proto",
	  "iptables-restore takes the quotes away; a value is written unquoted" },

	/* ports */
	{ "port 0 and 65535", { .src_port = "0", .dst_port = "65535" } },
	{ "port 65536", { .dst_port = "65536" }, "dst_port" },
	{ "udp port 70000", { .proto = "udp", .dst_port = "70000" }, "dst_port",
	  "udp's match here takes it modulo 65536" },
	{ "port with a leading zero", { .dst_port = "080" }, "dst_port" },
	{ "udp port with a leading zero", { .proto = "udp", .dst_port = "080" }, "dst_port",
	  "tcp's match reads it as octal, udp's here as decimal" },
	{ "port in hex", { .dst_port = "0x50" }, "dst_port", hex },
	{ "range with a dash", { .dst_port = "1-65535" } },
	{ "range with a colon", { .dst_port = "80:90" } },
	{ "range with equal ends", { .src_port = "22-22" } },
	{ "range open at the start", { .dst_port = ":90" } },
	{ "range open at the end", { .dst_port = "80:" } },
	{ "range open at the start, with a dash", { .dst_port = "-90" } },
	{ "range open at the end, with a dash", { .src_port = "1024-" } },
	{ "range open at both ends", { .dst_port = ":" } },
	{ "range reversed", { .dst_port = "20-10" }, "dst_port" },
	{ "udp range reversed", { .proto = "udp", .dst_port = "90:80" }, "dst_port", never },
	{ "range of three", { .dst_port = "10-20-30" }, "dst_port" },
	{ "range of three with colons", { .proto = "udp", .dst_port = "1:2:3" }, "dst_port" },
	{ "service name", { .dst_port = "http" } },
	{ "range of service names", { .dst_port = "http:https" } },
	{ "range of service names reversed", { .dst_port = "https:http" }, "dst_port" },
	{ "range open at the end, from a service name", { .src_port = "ssh:" } },
	{ "udp service name", { .proto = "udp", .src_port = "domain" } },
	{ "service name with a dash: the dash becomes a colon",
	  { .proto = "udp", .dst_port = "netbios-ns" }, "dst_port" },
	{ "service name in upper case", { .dst_port = "HTTP" }, "dst_port" },
	{ "unknown service name", { .dst_port = "nosuchservice" }, "dst_port" },
	{ "udp with a name listed only for tcp", { .proto = "udp", .dst_port = "ssh" }, "dst_port",
	  "udp's match here takes a name listed for any protocol" },
	{ "TCP+UDP with a name listed for both", { .proto = "TCP+UDP", .dst_port = "domain" } },
	{ "TCP+UDP with a name listed only for tcp", { .proto = "TCP+UDP", .dst_port = "http" },
	  "dst_port", "udp's match here takes a name listed for any protocol" },
	{ "TCP+UDP with ports", { .proto = "TCP+UDP", .src_port = "53", .dst_port = "1024-" } },
	{ "upper case tcp with a port", { .proto = "TCP", .dst_port = "22" } },
	{ "tcp by number with a port", { .proto = "6", .dst_port = "22" } },
	{ "udp by number with a port", { .proto = "17", .src_port = "53" } },
	{ "tcp by number in octal with a port", { .proto = "06", .dst_port = "22" }, "proto", octal },
	{ "icmp with a port", { .proto = "icmp", .src_port = "8" }, "src_port" },
	{ "icmp with port all", { .proto = "icmp", .dst_port = "all" } },
	{ "sctp with a port", { .proto = "sctp", .dst_port = "5" }, "dst_port", no_match },
	{ "sctp by number with a port", { .proto = "132", .dst_port = "5" }, "dst_port", no_match },
	{ "dccp by number with a port", { .proto = "33", .src_port = "5" }, "src_port", no_match },
	{ "udplite with a port", { .proto = "udplite", .dst_port = "5" }, "dst_port" },
	{ "gre by number with a port", { .proto = "47", .dst_port = "5" }, "dst_port" },
	{ "no protocol: ports are not written", { .proto = "all", .dst_port = "x" } },
	{ "no protocol: white space still gives up", { .proto = "", .dst_port = "1 2" }, "dst_port",
	  "white space would split a value on the restore line" },
	{ "two words", { .dst_port = "80 81" }, "dst_port" },
	{ "line break", { .dst_port = "80\n" }, "dst_port" },
};

/* a rule in force on any interface that drops what the texts match */
inline void fill(ip_cfg &c, const texts &t)
{
	// Sets just the members below, so the caller must hand in a zeroed ip_cfg; id and the list
	// links are left as they were.
	copy_text(c.name, "r");
	c.enable = 1;
	c.active = 1;
	// Strategy 1 drops. A dropping rule gives forward lines without the reply lines of an
	// accepting one, so a case stays a single line per protocol and interface pair.
	c.strategy = 1;
	copy_text(c.src_ip, t.src_ip);
	copy_text(c.dst_ip, t.dst_ip);
	// Copied as written, upper case and stray characters included, since the check has to judge
	// the raw text.
	copy_text(c.proto, t.proto);
	copy_text(c.src_port, t.src_port);
	copy_text(c.dst_port, t.dst_port);
	// "all" on both sides adds no interface option. No interface list is needed, and a case can't
	// fail for want of a device.
	copy_text(c.in_dev, "all");
	copy_text(c.out_dev, "all");
}

} // namespace ip_check

#endif
