/* The domain filter on a kernel without hash:dns: the router's real
 * dnsmasq learns the addresses of listed names into the kernel's own
 * hash:ip sets, and DOMAIN_FILTER in iptables and ip6tables matches real
 * packets against them. A client namespace looks names up through the
 * router and connects to servers behind it (harness.h, "the DNS lab"). */
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::vector<harness::lab_name> lab_names = {
	{ "listed.example", "203.0.113.10", "2001:db8:3::10" },
	{ "other.example", "203.0.113.11", "2001:db8:3::11" },
	{ "late.example", "203.0.113.12", "2001:db8:3::12" },
};

struct DnsLab : ::testing::Test {
	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(harness::dns_lab_start(lab_names));
	}

	void TearDown() override
	{
		harness::daemon_stop();
		harness::dns_lab_stop();
	}
};

/* The sandbox itself: the recording ipset leaves hash:ip sets to the
 * kernel, where dnsmasq's adds land, and models hash:dns as asked. */
TEST_F(DnsLab, DnsmasqFillsKernelSetsThroughTheRecorder)
{
	auto r = harness::sh("(ipset create s4 hash:ip family inet timeout 60 && "
			     "ipset create s6 hash:ip family inet6 timeout 60) 2>&1");
	ASSERT_EQ(0, r.status) << r.out;
	ASSERT_TRUE(harness::write_file(std::string(harness::lab_dnsmasq_dir) + "/t.conf",
					"ipset=/listed.example/s4,s6\n"));
	ASSERT_EQ(0, harness::sh(harness::lab_restart_command).status);
	EXPECT_EQ(1, harness::lab_dnsmasq_restarts());

	EXPECT_EQ(std::vector<std::string>{ "203.0.113.10" }, harness::lab_lookup("listed.example"));
	EXPECT_EQ(std::vector<std::string>{ "2001:db8:3::10" },
		  harness::lab_lookup("www.listed.example", "AAAA"));
	EXPECT_EQ(std::vector<std::string>{ "203.0.113.11" }, harness::lab_lookup("other.example"));
	EXPECT_EQ(std::vector<std::string>{ "203.0.113.10" }, harness::kernel_set_members("s4"));
	EXPECT_EQ(std::vector<std::string>{ "2001:db8:3::10" }, harness::kernel_set_members("s6"));
	EXPECT_FALSE(harness::ipset_exists("s4")) << "not modelled";
	EXPECT_TRUE(harness::lab_connects("2001:db8:3::11"));

	auto log = harness::ipset_log();
	ASSERT_EQ(2u, log.size());
	EXPECT_EQ("ipset create s4 hash:ip family inet timeout 60", log[0].cmdline);
	EXPECT_EQ(0, log[0].status);

	EXPECT_EQ(0, harness::sh("ipset -exist create probe hash:dns && ipset destroy probe").status);
	ASSERT_TRUE(harness::ipset_set_hash_dns(false));
	r = harness::sh("ipset -exist create probe hash:dns 2>&1");
	EXPECT_EQ(1, r.status);
	EXPECT_EQ("ipset v7.17: Syntax error: typename 'hash:dns' is unknown\n", r.out);
}

} // namespace
