/* The sandbox's own tools, which the other integration tests trust: the
 * recording ipset and the stand-in network manager. */
#include <cstdlib>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Sandbox : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
};

// One command and the exit status it must give. The rows run in order and build on each other: a
// row sees the sets left by the rows before it.
struct ipset_step {
	const char *cmd;
	int status;
};

/* A recorder that accepted what the real ipset refuses would hide the
 * daemon's faults; these are the refusals that matter to it. */
TEST_F(Sandbox, RecordingIpsetFailsWhereTheRealOneDoes)
{
	// The set m holds at most 2 entries. The first MAC fills one place; the same MAC in upper case
	// is a duplicate, refused with 1 but accepted with 0 under -exist, and takes no place either
	// way. 00:00:00:00:00:01 fills the second place, so 00:00:00:00:00:02 is refused because the
	// set is full.
	static const ipset_step steps[] = {
		{ "ipset create m hash:mac maxelem 2", 0 },
		{ "ipset create m hash:mac maxelem 2", 1 },
		{ "ipset add m 00:11:22:aa:bb:cc", 0 },
		{ "ipset add m 00:11:22:AA:BB:CC", 1 },
		{ "ipset -exist add m 00:11:22:AA:BB:CC", 0 },
		{ "ipset add m not-a-mac", 1 },
		{ "ipset add m 00:00:00:00:00:01", 0 },
		{ "ipset add m 00:00:00:00:00:02", 1 },
		{ "ipset add nosuchset 1.2.3.4", 1 },
		{ "ipset flush nosuchset", 1 },
		{ "ipset destroy nosuchset", 1 },
		{ "ipset create d hash:dns maxelem 65536", 0 },
		{ "ipset add d example.com", 0 },
		{ "ipset flush d", 0 },
		{ "ipset destroy d", 0 },
		{ "ipset destroy d", 1 },
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.cmd);
		EXPECT_EQ(s.status, harness::sh(std::string(s.cmd) + " 2>/dev/null").status);
	}
	// The first MAC was added in lower case and reads back in upper case, so comparisons with
	// members must use upper case. Duplicates and refused adds leave nothing behind.
	EXPECT_EQ((std::vector<std::string>{ "00:11:22:AA:BB:CC", "00:00:00:00:00:01" }),
		  harness::ipset_members("m"));
	EXPECT_EQ("hash:mac", harness::ipset_type("m"));
	EXPECT_FALSE(harness::ipset_exists("d"));
	EXPECT_EQ(std::vector<std::string>{ "m" }, harness::ipset_sets());
	EXPECT_TRUE(harness::kernel_set_exists("m"));
	EXPECT_FALSE(harness::kernel_set_exists("d"));
}

TEST_F(Sandbox, RestoreStopsAtTheFirstBadLineAndIsLogged)
{
	ASSERT_EQ(0, harness::sh("ipset create d hash:dns maxelem 65536").status);
	ASSERT_TRUE(harness::write_file("/tmp/load.rules", "add d a.example\nadd d b.example\n"
							   "add d a.example\nadd d c.example\n"));
	auto r = harness::sh("ipset -f /tmp/load.rules restore 2>&1");
	EXPECT_EQ(1, r.status);
	EXPECT_NE(std::string::npos, r.out.find("Error in line 3")) << r.out;
	// The lines before the bad one stay applied; a failed restore is not rolled back.
	EXPECT_EQ((std::vector<std::string>{ "a.example", "b.example" }), harness::ipset_members("d"));

	auto log = harness::ipset_log();
	// Entry 0 is the create and entry 1 the restore. Reading the members above adds no entry.
	ASSERT_EQ(2u, log.size());
	EXPECT_EQ("ipset -f /tmp/load.rules restore", log[1].cmdline);
	EXPECT_EQ(4u, log[1].input.size());
	EXPECT_EQ("add d c.example", log[1].input[3]);
	EXPECT_EQ(1u, log[1].errors.size());
	EXPECT_EQ(1, log[1].status);
}

TEST_F(Sandbox, SetInUseByARuleCannotBeDestroyed)
{
	/* one set serves both families, as hash:mac does on a router */
	for (const char *tool : { "iptables", "ip6tables" }) {
		SCOPED_TRACE(tool);
		const std::string ipt = std::string(tool) + " -w ";
		// The set is made anew for each tool, as the round before ended by destroying it.
		ASSERT_EQ(0, harness::sh("ipset create m hash:mac maxelem 65536").status);
		ASSERT_EQ(0, harness::sh(ipt + "-A NEW_MAC_FILTER -m set --match-set m src -j DROP")
				     .status);
		EXPECT_EQ(1, harness::sh("ipset destroy m 2>/dev/null").status);
		EXPECT_TRUE(harness::ipset_exists("m"));
		// The flush removes the rule and with it the last reference to the set, so the same
		// destroy that has just failed now succeeds.
		ASSERT_EQ(0, harness::sh(ipt + "-F NEW_MAC_FILTER").status);
		EXPECT_EQ(0, harness::sh("ipset destroy m").status);
		EXPECT_FALSE(harness::ipset_exists("m"));
		EXPECT_FALSE(harness::kernel_set_exists("m"));
	}
}

/* The chains come from the router's firewall include, which restarts the
 * daemon through its init script when a firewall stop took them away. The
 * sandbox hides that script: a rerun only puts the chains back, in the
 * router's order, and starts no second daemon. */
TEST_F(Sandbox, FirewallIncludePutsChainsBackAndStartsNoDaemon)
{
	const std::vector<std::string> forward4 = { "-A FORWARD -j NEW_MAC_FILTER",
						    "-A FORWARD -j DOMAIN_FILTER",
						    "-A FORWARD -j DOMAIN_FILTER_DNS_GUARD",
						    "-A FORWARD -j NEW_IP_FILTER" };
	const std::vector<std::string> forward6 = { "-A FORWARD -j NEW_MAC_FILTER",
						    "-A FORWARD -j DOMAIN_FILTER",
						    "-A FORWARD -j DOMAIN_FILTER_DNS_GUARD" };
	/* the DNS guard's chain, first in the nat tables' PREROUTING */
	const auto nat_hooks = [] {
		// The prefix "6 " marks the IPv6 lines, so one string comparison covers both families
		// without mixing them up.
		return harness::sh("iptables -w -t nat -S PREROUTING; "
				   "ip6tables -w -t nat -S PREROUTING | sed 's/^/6 /'").out;
	};
	const std::string prerouting = "-P PREROUTING ACCEPT\n"
				       "-A PREROUTING -j DOMAIN_FILTER_DNS_GUARD\n"
				       "6 -P PREROUTING ACCEPT\n"
				       "6 -A PREROUTING -j DOMAIN_FILTER_DNS_GUARD\n";
	EXPECT_EQ(forward4, harness::chain_rules("FORWARD"));
	EXPECT_EQ(forward6, harness::chain_rules("FORWARD", harness::ip6));
	EXPECT_EQ(prerouting, nat_hooks());

	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object()) << harness::daemon_stderr();
	pid_t pid = harness::daemon_pid();
	// A chain can be deleted only when it is unhooked and empty, hence the order. The later hooks
	// in FORWARD stay, so the include has to put the missing ones back in front of them: appending
	// at the end would give the wrong order.
	ASSERT_EQ(0, harness::sh("iptables -w -D FORWARD -j DOMAIN_FILTER && "
				 "iptables -w -F DOMAIN_FILTER && iptables -w -X DOMAIN_FILTER && "
				 "ip6tables -w -D FORWARD -j NEW_MAC_FILTER && "
				 "ip6tables -w -F NEW_MAC_FILTER && ip6tables -w -X NEW_MAC_FILTER && "
				 "ip6tables -w -D FORWARD -j DOMAIN_FILTER && "
				 "ip6tables -w -X DOMAIN_FILTER && "
				 "iptables -w -t nat -D PREROUTING -j DOMAIN_FILTER_DNS_GUARD && "
				 "iptables -w -t nat -X DOMAIN_FILTER_DNS_GUARD")
			     .status);
	const std::string include = "sh " + std::string(getenv("SANDBOX_DIR")) +
				    "/../../openwrt/files/firewall.include";
	// The second run finds every chain in place and must add no second hook; the exact lists below
	// would show one.
	ASSERT_EQ(0, harness::sh(include + " && " + include).status);
	EXPECT_EQ(forward4, harness::chain_rules("FORWARD"));
	EXPECT_EQ(forward6, harness::chain_rules("FORWARD", harness::ip6));
	EXPECT_EQ(prerouting, nat_hooks());

	/* a restart would come a second later */
	harness::sleep_ms(1500);
	// grep -x matches the whole name and -l prints one path per matching process, so the number of
	// lines is the number of daemons.
	auto daemons = harness::sh("grep -lx domain_filter /proc/[0-9]*/comm");
	EXPECT_EQ(1u, harness::split_lines(daemons.out).size()) << daemons.out;
	EXPECT_EQ(pid, harness::daemon_pid());
	EXPECT_EQ(0, harness::daemon_stop());
}

TEST_F(Sandbox, ConcurrentCallsLoseNothing)
{
	ASSERT_EQ(0, harness::sh("ipset create d hash:dns maxelem 65536").status);
	// A plain wait returns 0 whatever the background adds returned, so the status says nothing
	// about them; the counts below do. 40 different names must give 40 members, and 41 log entries
	// with the create.
	auto r = harness::sh("for i in $(seq 1 40); do ipset add d host$i.example & done; wait");
	ASSERT_EQ(0, r.status);
	EXPECT_EQ(40u, harness::ipset_members("d").size());
	EXPECT_EQ(41u, harness::ipset_log().size());
}

TEST_F(Sandbox, SlowRestoreLetsOtherCallsRunMeanwhile)
{
	ASSERT_EQ(0, harness::sh("ipset create d hash:dns maxelem 65536").status);
	ASSERT_TRUE(harness::write_file("/tmp/load.rules", "add d a.example\n"));
	ASSERT_TRUE(harness::ipset_set_slow(2));
	long long t0 = harness::now_ms();
	// The restore runs in the background, so the status and the time measured are those of the
	// flush.
	ASSERT_EQ(0, harness::sh("(ipset -f /tmp/load.rules restore >/dev/null 2>&1) & ipset flush d").status);
	/* the flush did not wait for the restore's two seconds */
	EXPECT_LT(harness::now_ms() - t0, 2000);
	/* the restore reads nothing before its two seconds are up: the set
	 * is still empty if we look within them */
	std::vector<std::string> early = harness::ipset_members("d");
	// The clock is read after the members: under 2000 ms here means that the read itself ended in
	// time. On a slow machine the check is skipped, not failed.
	if (harness::now_ms() - t0 < 2000) {
		EXPECT_TRUE(early.empty());
	}
	EXPECT_TRUE(harness::wait_until([] { return harness::ipset_members("d").size() == 1; }, 10000));
}

TEST_F(Sandbox, NetworkManagerServesTheDumpFileReadAtEachCall)
{
	auto first = harness::call("network.interface", "dump");
	ASSERT_EQ(0, first.status);
	EXPECT_EQ(1, first.replies);
	EXPECT_NE(std::string::npos, first.reply.find(R"("interface":"lan","up":true)"));

	const char *dump = R"({"interface":[{"interface":"wan1","l3_device":"eth9"}]})";
	ASSERT_TRUE(harness::netmgr_set_dump(dump));
	auto second = harness::call("network.interface", "dump");
	EXPECT_EQ(0, second.status);
	EXPECT_EQ(harness::json_compact(dump), second.reply);
	EXPECT_EQ(2, harness::netmgr_calls());

	// A good dump was served just before, so an error here also shows that no old reply is reused.
	ASSERT_TRUE(harness::netmgr_set_dump("not json"));
	EXPECT_EQ(12, harness::call("network.interface", "dump").status);
}

TEST_F(Sandbox, NetworkManagerComesBackAfterUbusdRestarts)
{
	ASSERT_TRUE(harness::ubusd_kill());
	EXPECT_EQ(10, harness::call("network.interface", "dump").status);
	ASSERT_TRUE(harness::ubusd_start());
	// The object returns some time after ubusd does, hence the wait. The call after it checks that
	// the object answers and is not merely listed.
	EXPECT_TRUE(harness::wait_for_object("network.interface", 10000));
	EXPECT_EQ(0, harness::call("network.interface", "dump").status);
}

} // namespace
