/* The sandbox's own tools, which the other integration tests trust: the
 * recording ipset and the stand-in network manager. */
#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Sandbox : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
};

struct ipset_step {
	const char *cmd;
	int status;
};

/* A recorder that accepted what the real ipset refuses would hide the
 * daemon's faults; these are the refusals that matter to it. */
TEST_F(Sandbox, RecordingIpsetFailsWhereTheRealOneDoes)
{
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
	EXPECT_EQ((std::vector<std::string>{ "a.example", "b.example" }), harness::ipset_members("d"));

	auto log = harness::ipset_log();
	ASSERT_EQ(2u, log.size());
	EXPECT_EQ("ipset -f /tmp/load.rules restore", log[1].cmdline);
	EXPECT_EQ(4u, log[1].input.size());
	EXPECT_EQ("add d c.example", log[1].input[3]);
	EXPECT_EQ(1u, log[1].errors.size());
	EXPECT_EQ(1, log[1].status);
}

TEST_F(Sandbox, SetInUseByARuleCannotBeDestroyed)
{
	ASSERT_EQ(0, harness::sh("ipset create m hash:mac maxelem 65536").status);
	ASSERT_EQ(0, harness::sh("iptables -w -A NEW_MAC_FILTER -m set --match-set m src -j DROP")
			     .status);
	EXPECT_EQ(1, harness::sh("ipset destroy m 2>/dev/null").status);
	EXPECT_TRUE(harness::ipset_exists("m"));
	ASSERT_EQ(0, harness::sh("iptables -w -F NEW_MAC_FILTER").status);
	EXPECT_EQ(0, harness::sh("ipset destroy m").status);
	EXPECT_FALSE(harness::ipset_exists("m"));
	EXPECT_FALSE(harness::kernel_set_exists("m"));
}

TEST_F(Sandbox, ConcurrentCallsLoseNothing)
{
	ASSERT_EQ(0, harness::sh("ipset create d hash:dns maxelem 65536").status);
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
	ASSERT_EQ(0, harness::sh("(ipset -f /tmp/load.rules restore >/dev/null 2>&1) & ipset flush d").status);
	/* the flush did not wait for the restore's two seconds */
	EXPECT_LT(harness::now_ms() - t0, 1500);
	EXPECT_TRUE(harness::ipset_members("d").empty());
	EXPECT_TRUE(harness::wait_until([] { return harness::ipset_members("d").size() == 1; }, 5000));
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

	ASSERT_TRUE(harness::netmgr_set_dump("not json"));
	EXPECT_EQ(12, harness::call("network.interface", "dump").status);
}

TEST_F(Sandbox, NetworkManagerComesBackAfterUbusdRestarts)
{
	ASSERT_TRUE(harness::ubusd_kill());
	EXPECT_EQ(10, harness::call("network.interface", "dump").status);
	ASSERT_TRUE(harness::ubusd_start());
	EXPECT_TRUE(harness::wait_for_object("network.interface", 3000));
	EXPECT_EQ(0, harness::call("network.interface", "dump").status);
}

} // namespace
