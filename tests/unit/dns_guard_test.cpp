/* The DNS guard's restore lines: only whole interface names from the
 * network manager's dump reach them, so a device name can never add an
 * option or a line of its own to the commit. */
#include <gtest/gtest.h>

#include "dns_guard.h"

namespace {

TEST(DnsGuardNames, OnlyWholeInterfaceNamesAreTaken)
{
	static const struct {
		const char *name;
		bool ok;
	} rows[] = {
		{ "br-lan", true },
		{ "eth0.2", true },
		{ "wg_0:1@x", true },
		{ "abcdefghijklmno", true },   /* 15 bytes, as IFNAMSIZ allows */
		{ "abcdefghijklmnop", false }, /* 16 */
		{ "", false },
		{ "-j", false },              /* an option */
		{ "br lan", false },
		{ "br-lan\n-A X", false },    /* a line of its own */
		{ "br+", false },             /* iptables' wildcard */
		{ "br\"lan", false },
		{ "br/lan", false },
		{ "caf\xc3\xa9", false },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.ok, dns_guard_ifname_ok(r.name));
	}
}

TEST(DnsGuardNames, RulesPerDeviceAndTable)
{
	const std::vector<std::string> devs = { "br-lan", "wlan0" };
	EXPECT_TRUE(dns_guard_rules("nat", {}).empty());
	EXPECT_TRUE(dns_guard_rules("filter", {}).empty());
	EXPECT_EQ((std::vector<std::string>{
		"-A DOMAIN_FILTER_DNS_GUARD -i br-lan -p udp -m udp --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT",
		"-A DOMAIN_FILTER_DNS_GUARD -i br-lan -p tcp -m tcp --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT",
		"-A DOMAIN_FILTER_DNS_GUARD -i wlan0 -p udp -m udp --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT",
		"-A DOMAIN_FILTER_DNS_GUARD -i wlan0 -p tcp -m tcp --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT",
	}), dns_guard_rules("nat", devs));
	auto filter = dns_guard_rules("filter", devs);
	ASSERT_EQ(8u, filter.size());
	EXPECT_EQ("-A DOMAIN_FILTER_DNS_GUARD -i br-lan -p udp -m udp --dport 53 -j DROP", filter[0]);
	EXPECT_EQ("-A DOMAIN_FILTER_DNS_GUARD -i wlan0 -p tcp -m tcp --dport 853 -j DROP", filter[7]);
}

} // namespace
