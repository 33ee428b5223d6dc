/* IP rules from the bus to NEW_IP_FILTER through the real iptables-restore,
 * read back with iptables -S. */
#include "ip_rules.h"

namespace {

using namespace ip_it;
using lines = std::vector<std::string>;

// Each test starts a daemon with start(), and the rule tests send it rules with add() and del()
// and poll NEW_IP_FILTER through chain_becomes() until it reads as expected. An add or delete
// compiles on its own about a second later; reload(1) asks for that compile at once. The tests
// cover the lines written per rule, the rules given up, the timing and the order of restores.
struct IpChain : Fixture {};

// Tail of the answer line that follows each ACCEPT line: the same match with source and
// destination swapped, limited to replies. DROP rules get no such line.
const std::string ct = " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT";

// No strategy is given, so it stays 0 and the rule accepts. all_lan becomes two interfaces,
// br-lan+ and srv-ppp+, an empty out_dev adds no -o match, and 137-139 is written as 137:139.
const rule worked = {
	.src_ip = "192.168.1.10-192.168.1.20",
	.proto = "tcp",
	.dst_port = "137-139",
	.in_dev = "all_lan",
	.out_dev = "",
};

const std::string fwd = "-A NEW_IP_FILTER -m iprange --src-range 192.168.1.10-192.168.1.20";
const std::string rev = "-A NEW_IP_FILTER -m iprange --dst-range 192.168.1.10-192.168.1.20";

TEST_F(IpChain, RuleShapesLoadAsWritten)
{
	start();
	// Takes the rule by value, so a row can vary `worked` without changing it for the others.
	auto with = [](rule r, auto &&change) {
		change(r);
		return r;
	};
	const struct {
		const char *name;
		std::vector<rule> rules;
		// One line per protocol, in device and out device, doubled for ACCEPT: TCP+UDP dropped
		// from all_lan gives 2 x 2 = 4, all_lan to all_lan accepted gives 2 x 2 x 2 = 8.
		lines want;
	} rows[] = {
		{ "worked example", { worked },
		  { fwd + " -p tcp --dport 137:139 -i br-lan+ -j ACCEPT",
		    rev + " -p tcp --sport 137:139 -o br-lan+" + ct,
		    fwd + " -p tcp --dport 137:139 -i srv-ppp+ -j ACCEPT",
		    rev + " -p tcp --sport 137:139 -o srv-ppp+" + ct } },
		{ "TCP+UDP", { with(worked, [](rule &r) { r.proto = "TCP+UDP"; r.strategy = 1; }) },
		  { fwd + " -p tcp --dport 137:139 -i br-lan+ -j DROP",
		    fwd + " -p tcp --dport 137:139 -i srv-ppp+ -j DROP",
		    fwd + " -p udp --dport 137:139 -i br-lan+ -j DROP",
		    fwd + " -p udp --dport 137:139 -i srv-ppp+ -j DROP" } },
		{ "all_lan to all_lan", { { .proto = "all", .in_dev = "all_lan", .out_dev = "all_lan" } },
		  { "-A NEW_IP_FILTER -i br-lan+ -o br-lan+ -j ACCEPT",
		    "-A NEW_IP_FILTER -o br-lan+ -i br-lan+" + ct,
		    "-A NEW_IP_FILTER -i br-lan+ -o srv-ppp+ -j ACCEPT",
		    "-A NEW_IP_FILTER -o br-lan+ -i srv-ppp+" + ct,
		    "-A NEW_IP_FILTER -i srv-ppp+ -o br-lan+ -j ACCEPT",
		    "-A NEW_IP_FILTER -o srv-ppp+ -i br-lan+" + ct,
		    "-A NEW_IP_FILTER -i srv-ppp+ -o srv-ppp+ -j ACCEPT",
		    "-A NEW_IP_FILTER -o srv-ppp+ -i srv-ppp+" + ct } },
		/* the default dump: wan1 on eth0.2, wan2 without a device */
		{ "all_wan", { { .proto = "udp", .out_dev = "all_wan", .strategy = 1 } },
		  { "-A NEW_IP_FILTER -p udp -o eth0.2 -j DROP" } },
		{ "named interfaces", { { .proto = "icmp", .in_dev = "LAN3", .out_dev = "WAN1" } },
		  { "-A NEW_IP_FILTER -p icmp -i br-lan3 -o eth0.2 -j ACCEPT",
		    "-A NEW_IP_FILTER -p icmp -o br-lan3 -i eth0.2" + ct } },
		{ "port ranges",
		  { { .proto = "udp", .src_port = "1000-2000", .dst_port = "53", .strategy = 1 } },
		  { "-A NEW_IP_FILTER -p udp --sport 1000:2000 --dport 53 -j DROP" } },
		{ "prefix and address range",
		  { { .src_ip = "10.0.0.0/8", .dst_ip = "192.168.1.1-192.168.1.9", .proto = "all",
		      .strategy = 1 } },
		  { "-A NEW_IP_FILTER -s 10.0.0.0/8 -m iprange --dst-range 192.168.1.1-192.168.1.9 -j DROP" } },
		{ "forms iptables reads as written: colon and open ranges, names, netmasks",
		  { { .id = 1, .src_ip = "10.0.0.0/255.0.0.0", .proto = "udp", .src_port = "1024:",
		      .dst_port = "domain", .strategy = 1 },
		    { .id = 2, .proto = "tcp", .src_port = "-1023", .dst_port = "http:https",
		      .strategy = 1 } },
		  { "-A NEW_IP_FILTER -s 10.0.0.0/255.0.0.0 -p udp --sport 1024: --dport domain -j DROP",
		    "-A NEW_IP_FILTER -p tcp --sport :1023 --dport http:https -j DROP" } },
		{ "rules iptables would refuse are left out, the others load",
		  { { .id = 1, .src_ip = "1.1.1.1", .strategy = 1 },
		    { .id = 2, .src_ip = "bogus..x", .strategy = 1 },
		    { .id = 3, .dst_port = "70000", .strategy = 1 },
		    { .id = 4, .proto = "icmp", .dst_port = "22", .strategy = 1 },
		    { .id = 5, .proto = "nosuchproto", .strategy = 1 },
		    { .id = 6, .src_ip = "2.2.2.2", .strategy = 1 } },
		  { "-A NEW_IP_FILTER -s 1.1.1.1 -p tcp -j DROP",
		    "-A NEW_IP_FILTER -s 2.2.2.2 -p tcp -j DROP" } },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_EQ(0, clean());
		// The chain must be seen empty first, or lines of the previous row could still be there
		// when this one is judged.
		EXPECT_TRUE(chain_becomes({}, 10000));
		for (const auto &one : r.rules)
			ASSERT_EQ(0, add(one));
		ASSERT_EQ(0, reload(1));
		EXPECT_TRUE(chain_becomes(r.want, 10000));
	}
}

TEST_F(IpChain, EachRuleGivenUpIsLoggedOncePerCompile)
{
	start();
	/* dccp's port would refuse the whole file: no rule at all would load */
	ASSERT_EQ(0, add({ .name = "keep", .id = 1, .src_ip = "1.1.1.1", .strategy = 1 }));
	ASSERT_EQ(0, add({ .name = "dccp", .id = 2, .proto = "33", .dst_port = "5", .strategy = 1 }));
	ASSERT_EQ(0, add({ .name = "short", .id = 3, .dst_ip = "10.0.1", .strategy = 1 }));
	// Good rules stand on both sides of the two bad ones, so the chain shows that a rule given up
	// costs neither those before it nor those after it.
	ASSERT_EQ(0, add({ .name = "keep too", .id = 4, .src_ip = "2.2.2.2", .strategy = 1 }));
	ASSERT_EQ(0, reload(1));
	EXPECT_TRUE(chain_becomes({ "-A NEW_IP_FILTER -s 1.1.1.1 -p tcp -j DROP",
				    "-A NEW_IP_FILTER -s 2.2.2.2 -p tcp -j DROP" }, 10000));

	// Reads the whole log on each call, so messages of earlier compiles stay in the result and the
	// second check expects the pair two times over.
	auto given_up = [] {
		std::vector<std::string> found;
		for (const auto &l : harness::daemon_log())
			if (l.find("rule left out") != std::string::npos)
				found.push_back(l);
		return found;
	};
	const lines once = { "ip rule 2 dccp: bad dst_port \"5\", rule left out",
			     "ip rule 3 short: bad dst_ip \"10.0.1\", rule left out" };
	EXPECT_TRUE(harness::wait_until([&] { return given_up() == once; }, 10000, 50))
		<< harness::daemon_stderr();
	// No rule has changed since the last compile, yet the reload must compile and log again.
	ASSERT_EQ(0, reload(1));
	lines twice = once;
	twice.insert(twice.end(), once.begin(), once.end());
	EXPECT_TRUE(harness::wait_until([&] { return given_up() == twice; }, 10000, 50))
		<< harness::daemon_stderr();
}

TEST_F(IpChain, AddCompilesASecondLaterAndDeleteEmptiesTheChain)
{
	start();
	rule r = { .src_ip = "192.168.1.5", .strategy = 1 };
	// Taken before the add, so a slow machine can only lengthen the measured time. The 900 ms
	// below leaves 100 ms of slack under the second.
	long long t0 = harness::now_ms();
	ASSERT_EQ(0, add(r));
	ASSERT_TRUE(chain_becomes({ "-A NEW_IP_FILTER -s 192.168.1.5 -p tcp -j DROP" }, 10000));
	EXPECT_GE(harness::now_ms() - t0, 900);

	ASSERT_EQ(0, del(r));
	EXPECT_TRUE(chain_becomes({}, 10000));
	/* nothing in force: no restore file stays behind */
	EXPECT_EQ("", harness::sh("ls /tmp/.domain_filter | grep '^ip\\..*\\.rules$'").out);
}

TEST_F(IpChain, OlderRestoreNeverBringsBackAnOlderChain)
{
	/* every restore takes two seconds, holding the loads' lock meanwhile */
	ASSERT_TRUE(harness::write_file(harness::run_dir() + "/bin/iptables-restore",
		"#!/bin/sh\nsleep 2\nexec /usr/sbin/iptables-restore \"$@\"\n"));
	// The script has to be in place before the daemon starts. It calls the real program by its
	// full path, so it cannot run itself.
	ASSERT_EQ(0, harness::sh("chmod 755 " + harness::run_dir() + "/bin/iptables-restore").status);
	start();

	rule a = { .name = "a", .src_ip = "192.168.1.1", .strategy = 1 };
	rule b = { .name = "b", .src_ip = "192.168.1.2", .strategy = 1 };
	ASSERT_EQ(0, add(a));
	ASSERT_EQ(0, reload(1));
	harness::sleep_ms(300); /* the restore of a is now running */
	ASSERT_EQ(0, del(a));
	ASSERT_EQ(0, add(b));
	// Asked for while the restore of a should still be in its two second sleep, so two loads
	// overlap.
	ASSERT_EQ(0, reload(1));

	const lines want_a = harness::expected_rules("NEW_IP_FILTER",
		{ "-A NEW_IP_FILTER -s 192.168.1.1 -p tcp -j DROP" });
	const lines want_b = harness::expected_rules("NEW_IP_FILTER",
		{ "-A NEW_IP_FILTER -s 192.168.1.2 -p tcp -j DROP" });
	/* until b is in (bounded), then as long again as a slow restore
	 * takes and more: an older restore landing late would show by then */
	bool seen_b = false, a_after_b = false;
	long long deadline = harness::now_ms() + 60000;
	while (harness::now_ms() < deadline) {
		lines now = harness::chain_rules("NEW_IP_FILTER");
		// The seen_b guard sets the short deadline once; without it each pass that finds b would
		// push the end 5 s further and the loop would not finish.
		if (!seen_b && now == want_b) {
			seen_b = true;
			deadline = harness::now_ms() + 5000;
		}
		// Seeing a before b is fine. The flag stays set, so even a brief return of a counts after
		// b is back.
		a_after_b = a_after_b || (seen_b && now == want_a);
		harness::sleep_ms(50);
	}
	EXPECT_TRUE(seen_b);
	EXPECT_FALSE(a_after_b);
	// Also catches an end state that is neither a nor b, such as an empty chain.
	EXPECT_EQ(want_b, harness::chain_rules("NEW_IP_FILTER"));
}

TEST_F(IpChain, DevGetListsTheDisplayNames)
{
	start();
	auto r = harness::call_filter("ip_filter_dev_get");
	ASSERT_EQ(0, r.status);
	// Compared as text, so the order of the names counts. WAN2 is listed although it has no
	// device.
	EXPECT_EQ(harness::json_compact(R"({"dev_array":[{"dev_name":"LAN"},{"dev_name":"VLAN2"},
		{"dev_name":"LAN3"},{"dev_name":"WAN1"},{"dev_name":"WAN2"}]})"),
		r.reply);
}

}
