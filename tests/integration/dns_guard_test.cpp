/* The DNS guard with real packets: a client of the DNS lab (harness.h)
 * that asks a DNS server of its own gets the router's answer while the
 * guard is on, and cannot use DNS over TLS or QUIC; with the guard off all
 * of it goes through as before. The router matches names by the DNS
 * answers here (the sandbox's kernel has no hash:dns), so an answer the
 * router gives is one its matching saw. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using names = std::vector<std::string>;

const char CHAIN[] = "DOMAIN_FILTER_DNS_GUARD";
const char MARK[] = "/tmp/.domain_filter/dns_guard";
const char NO_NAT6_LINE[] = "dns guard: no IPv6 NAT here";

const harness::lab_name listed = { "listed.example", "203.0.113.20", "2001:db8:3::20" };

/* The lab's router: its LAN side is the veth "rl", its WAN side "rw". */
const char LAB_DUMP[] = R"({"interface":[
	{"interface":"lan","up":true,"l3_device":"rl","proto":"static"},
	{"interface":"wan1","up":true,"l3_device":"rw","proto":"static"},
	{"interface":"loopback","up":true,"l3_device":"lo","proto":"static"}]})";

/* "4 nat -A ..." lines of the guard's chain in both tables and families,
 * as the tools print them; "4 nat error" where a chain cannot be read */
names guard_rules()
{
	names all;
	for (const char *tool : { "iptables", "ip6tables" })
		for (const char *table : { "nat", "filter" }) {
			std::string head = std::string(tool[2] == '6' ? "6 " : "4 ") + table + " ";
			auto r = harness::sh(std::string(tool) + " -w -t " + table + " -S " + CHAIN +
					     " 2>/dev/null");
			if (r.status != 0)
				all.push_back(head + "error");
			for (auto &l : harness::split_lines(r.out))
				if (l.rfind("-A ", 0) == 0)
					all.push_back(head + l);
		}
	return all;
}

/* What the guard writes for the LAN devices `devs`, as the tools print it
 * back; without IPv6 NAT the IPv6 nat chain is not there at all. */
names guard_expected(const names &devs, bool nat6 = true)
{
	names all;
	for (const char *family : { "4", "6" }) {
		if (!nat6 && family[0] == '6')
			all.push_back("6 nat error");
		else
			for (const auto &d : devs)
				for (const char *proto : { "udp", "tcp" })
					all.push_back(std::string(family) + " nat -A " + CHAIN + " -i " + d +
						      " -p " + proto + " -m " + proto +
						      " --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT");
		for (const auto &d : devs)
			for (const char *port : { "53", "853" })
				for (const char *proto : { "udp", "tcp" })
					all.push_back(std::string(family) + " filter -A " + CHAIN + " -i " + d +
						      " -p " + proto + " -m " + proto + " --dport " + port +
						      " -j DROP");
	}
	return all;
}

bool rules_are(const names &want)
{
	return harness::wait_until([&] { return guard_rules() == want; }, 8000, 50);
}

int deal(const char *json)
{
	return harness::call_filter("domain_filter_deal", json).status;
}

std::string match_reply()
{
	return harness::call_filter("domain_filter_deal", R"({"action":"get_match"})").reply;
}

/* Whether the router's dnsmasq was asked for `name` by the client. */
bool router_asked(const std::string &name, const char *type)
{
	std::string want = std::string("query[") + type + "] " + name + " from ";
	return harness::read_file(harness::lab_dnsmasq_log).find(want) != std::string::npos;
}

/* The lookups a device with a DNS server of its own makes, in both
 * families and over UDP and TCP: the upstream asked directly. */
struct direct_lookup {
	const char *server, *type;
	const std::string *addr;
	bool tcp;
};
const direct_lookup lookups[] = {
	{ harness::lab_upstream4, "A", &listed.v4, false },
	{ harness::lab_upstream4, "A", &listed.v4, true },
	{ harness::lab_upstream6, "AAAA", &listed.v6, false },
	{ harness::lab_upstream6, "AAAA", &listed.v6, true },
};

/* a name under the listed one that no lookup asked before */
std::string fresh_name(const char *tag, const direct_lookup &l)
{
	return std::string(tag) + (l.tcp ? "-tcp" : "-udp") + (l.type[1] ? "-6." : "-4.") + listed.name;
}

/* Whether a UDP datagram from the client reaches port 853 (DNS over QUIC)
 * of `addr` on the wan side; sent again every 100 ms for `ms`. */
bool udp_arrives(const char *addr, int ms)
{
	sockaddr_storage a;
	socklen_t len = harness::lab_address(addr, harness::lab_dot_port, a);
	if (!len)
		return false;
	int server = harness::lab_socket("wan", a.ss_family, SOCK_DGRAM);
	int client = harness::lab_socket("lan", a.ss_family, SOCK_DGRAM);
	bool got = false;
	if (server >= 0 && client >= 0 && bind(server, reinterpret_cast<sockaddr *>(&a), len) == 0) {
		for (int waited = 0; !got && waited < ms; waited += 100) {
			sendto(client, "q", 1, 0, reinterpret_cast<sockaddr *>(&a), len);
			pollfd p = { server, POLLIN, 0 };
			got = poll(&p, 1, 100) == 1;
		}
	}
	if (server >= 0)
		close(server);
	if (client >= 0)
		close(client);
	return got;
}

/* Whether DNS over TLS (TCP) and over QUIC (UDP) reach the upstream, in
 * both families alike: "passes", "dropped", or "mixed". */
const char *encrypted_dns(int ms)
{
	int through = 0;
	for (const char *addr : { harness::lab_upstream4, harness::lab_upstream6 }) {
		through += harness::lab_connects(addr, ms, harness::lab_dot_port);
		through += udp_arrives(addr, ms);
	}
	return through == 4 ? "passes" : through == 0 ? "dropped" : "mixed";
}

struct DnsGuard : ::testing::Test {
	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(harness::ipset_set_hash_dns(false));
		ASSERT_TRUE(harness::netmgr_set_dump(LAB_DUMP));
		ASSERT_TRUE(harness::dns_lab_start({ listed }));
	}

	void TearDown() override
	{
		harness::daemon_stop();
		harness::dns_lab_stop();
	}

	/* block mode with the listed name; the guard as given in UCI */
	static void start(int guard)
	{
		ASSERT_TRUE(harness::uci_write("domain_filter",
			"config save 'param'\n\toption mode '0'\n\toption dns_guard '" +
			std::to_string(guard) + "'\n\nconfig dns_zone\n\toption dns '" + listed.name +
			"'\n"));
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object()) << harness::daemon_stderr();
		ASSERT_TRUE(harness::wait_until([] {
			return match_reply().rfind(R"({"match":"resolver","queue":"reading")", 0) == 0;
		}, 8000, 50)) << match_reply() << harness::daemon_stderr();
	}
};

TEST_F(DnsGuard, OnTheRouterAnswersPlainDnsAndEncryptedDnsIsDropped)
{
	start(1);
	ASSERT_TRUE(rules_are(guard_expected({ "rl" }))) << testing::PrintToString(guard_rules());
	EXPECT_NE(std::string::npos, match_reply().find(R"("dns_guard":1)")) << match_reply();

	for (const auto &l : lookups) {
		SCOPED_TRACE(std::string(l.server) + (l.tcp ? " tcp" : " udp"));
		std::string name = fresh_name("on", l);
		EXPECT_EQ(names{ *l.addr }, harness::lab_lookup_at(l.server, name.c_str(), l.type, l.tcp));
		EXPECT_TRUE(harness::wait_until([&] { return router_asked(name, l.type); }, 3000))
			<< harness::read_file(harness::lab_dnsmasq_log);
	}
	/* the router's answers were matched: the listed name is blocked */
	EXPECT_TRUE(harness::wait_until([] {
		return !harness::lab_connects(listed.v4.c_str(), 300) &&
		       !harness::lab_connects(listed.v6.c_str(), 300);
	}, 5000, 50));
	EXPECT_STREQ("dropped", encrypted_dns(500));
	/* only those ports: the upstream's other services stay reachable */
	EXPECT_TRUE(harness::lab_connects(harness::lab_upstream4, 1000));
	EXPECT_TRUE(harness::lab_connects(harness::lab_upstream6, 1000));
	/* queries to the router itself are its resolver's as they were */
	EXPECT_EQ(names{ listed.v4 }, harness::lab_lookup(("router." + listed.name).c_str()));
	EXPECT_EQ(names{ listed.v6 },
		  harness::lab_lookup_at(harness::lab_router6, ("router." + listed.name).c_str(), "AAAA"));
}

TEST_F(DnsGuard, SwitchedFromTheBusAndOffLeavesDnsAsItWas)
{
	start(0);
	EXPECT_NE(std::string::npos, match_reply().find(R"("dns_guard":0)")) << match_reply();
	ASSERT_TRUE(rules_are(guard_expected({})));

	struct step {
		const char *request, *tag;
		bool on;
	};
	const step steps[] = {
		{ nullptr, "off", false },
		{ R"({"action":"set_dns_guard","dns_guard":1})", "on", true },
		{ R"({"action":"set_dns_guard","dns_guard":0})", "off-again", false },
		/* every value but 1 is off */
		{ R"({"action":"set_dns_guard","dns_guard":2})", "two", false },
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.tag);
		if (s.request) {
			ASSERT_EQ(0, deal(s.request));
		}
		EXPECT_TRUE(rules_are(guard_expected(s.on ? names{ "rl" } : names{})))
			<< testing::PrintToString(guard_rules());
		for (const auto &l : lookups) {
			SCOPED_TRACE(std::string(l.server) + (l.tcp ? " tcp" : " udp"));
			std::string name = fresh_name(s.tag, l);
			EXPECT_EQ(names{ *l.addr }, harness::lab_lookup_at(l.server, name.c_str(), l.type, l.tcp));
			if (s.on) {
				EXPECT_TRUE(harness::wait_until([&] { return router_asked(name, l.type); }, 3000));
			} else {
				/* answered: the router was asked by then or never */
				EXPECT_FALSE(router_asked(name, l.type));
			}
		}
		EXPECT_STREQ(s.on ? "dropped" : "passes", encrypted_dns(s.on ? 500 : 3000));
	}
	EXPECT_TRUE(harness::wait_until([] {
		return harness::uci_read("domain_filter").find("\toption dns_guard '2'\n") != std::string::npos;
	}, 5000)) << harness::uci_read("domain_filter");
	EXPECT_NE(std::string::npos, match_reply().find(R"("dns_guard":2)")) << match_reply();
}

/* The stop takes every rule of the guard away; so does a start with the
 * guard off after a run with it on that died. */
TEST_F(DnsGuard, NoRuleOutlivesTheGuard)
{
	start(1);
	ASSERT_TRUE(rules_are(guard_expected({ "rl" })));
	EXPECT_EQ(0, access(MARK, F_OK));
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_TRUE(rules_are(guard_expected({})));
	EXPECT_NE(0, access(MARK, F_OK));
	EXPECT_STREQ("passes", encrypted_dns(3000));

	start(1);
	ASSERT_TRUE(rules_are(guard_expected({ "rl" })));
	ASSERT_EQ(0, kill(harness::daemon_pid(), SIGKILL));
	ASSERT_TRUE(harness::wait_until([] { return !harness::daemon_running(); }, 5000));
	ASSERT_EQ(guard_expected({ "rl" }), guard_rules());
	start(0);
	EXPECT_TRUE(rules_are(guard_expected({})));
	EXPECT_NE(0, access(MARK, F_OK));
	EXPECT_STREQ("passes", encrypted_dns(3000));
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_TRUE(rules_are(guard_expected({})));
}

/* Without IPv6 NAT (the firewall could not hook the chain into ip6tables'
 * nat table) plain DNS over IPv6 to other servers is dropped instead. */
TEST_F(DnsGuard, WithoutIpv6NatIpv6QueriesAreDropped)
{
	ASSERT_EQ(0, harness::sh(std::string("ip6tables -w -t nat -D PREROUTING -j ") + CHAIN +
				 " && ip6tables -w -t nat -X " + CHAIN).status);
	start(1);
	ASSERT_TRUE(rules_are(guard_expected({ "rl" }, false)))
		<< testing::PrintToString(guard_rules());
	EXPECT_TRUE(harness::wait_until([] {
		return harness::count_containing(harness::daemon_log(), NO_NAT6_LINE) == 1;
	}, 5000)) << harness::daemon_stderr();

	for (const auto &l : lookups) {
		SCOPED_TRACE(std::string(l.server) + (l.tcp ? " tcp" : " udp"));
		std::string name = fresh_name("nonat6", l);
		bool v6 = l.type[1] != '\0';
		auto got = harness::lab_lookup_at(l.server, name.c_str(), l.type, l.tcp);
		EXPECT_EQ(v6 ? names{} : names{ *l.addr }, got);
		if (!v6) {
			EXPECT_TRUE(harness::wait_until([&] { return router_asked(name, l.type); }, 3000));
		} else {
			EXPECT_FALSE(router_asked(name, l.type));
		}
	}
	/* switched off and on again: probed again, logged once */
	ASSERT_EQ(0, deal(R"({"action":"set_dns_guard","dns_guard":0})"));
	ASSERT_TRUE(rules_are(guard_expected({}, false)));
	ASSERT_EQ(0, deal(R"({"action":"set_dns_guard","dns_guard":1})"));
	ASSERT_TRUE(rules_are(guard_expected({ "rl" }, false)));
	EXPECT_TRUE(harness::loads_settled());
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), NO_NAT6_LINE));
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_TRUE(rules_are(guard_expected({}, false)));
}

/* The option and the action answer as the mode's do; the rules cover the
 * LAN devices of the dump (each once), never its WAN or loopback. */
TEST(DnsGuardOption, SetSavedReportedAndFollowsTheLanDevices)
{
	ASSERT_TRUE(harness::reset());
	ASSERT_TRUE(harness::netmgr_set_dump(R"({"interface":[
		{"interface":"lan","up":true,"l3_device":"br-lan"},
		{"interface":"lan2","up":true,"l3_device":"br-lan2"},
		{"interface":"lan9","up":true,"l3_device":"br-lan"},
		{"interface":"lan3","up":false},
		{"interface":"lan4","up":true,"l3_device":"bad dev"},
		{"interface":"wan1","up":true,"l3_device":"eth0.2"},
		{"interface":"loopback","up":true,"l3_device":"lo"}]})"));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());

	static const struct {
		const char *method, *request;
		int status;
	} refused[] = {
		{ "domain_filter_deal", R"({"action":"set_dns_guard"})", 2 },
		{ "domain_filter_deal", R"({"action":"set_dns_guard","dns_guard":"1"})", 2 },
		{ "domain_filter_deal", R"({"action":"set_dns_guard","mode":1})", 2 },
		{ "mac_filter_deal", R"({"action":"set_dns_guard","dns_guard":1})", 2 },
	};
	for (const auto &r : refused) {
		SCOPED_TRACE(r.request);
		EXPECT_EQ(r.status, harness::call_filter(r.method, r.request).status);
	}
	EXPECT_NE(std::string::npos, match_reply().find(R"("dns_guard":0)"));
	EXPECT_EQ("", harness::uci_read("domain_filter"));
	EXPECT_TRUE(rules_are(guard_expected({})));

	ASSERT_EQ(0, deal(R"({"action":"set_dns_guard","dns_guard":1})"));
	const names on = guard_expected({ "br-lan", "br-lan2" });
	EXPECT_TRUE(rules_are(on)) << testing::PrintToString(guard_rules());
	EXPECT_TRUE(harness::wait_until([] {
		return harness::uci_read("domain_filter") ==
		       "\nconfig save 'param'\n\toption mode '0'\n\toption dns_guard '1'\n\n";
	}, 5000)) << harness::uci_read("domain_filter");
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "\"bad dev\" of lan4"));
	for (const char *method : { "domain_filter_get_match", "domain_filter_deal" }) {
		auto r = harness::call_filter(method, strcmp(method, "domain_filter_deal") ? "{}" :
			R"({"action":"get_match"})");
		EXPECT_EQ(0, r.status);
		EXPECT_NE(std::string::npos, r.reply.find(R"("dns_guard":1)")) << method << r.reply;
	}

	/* read back at the next start */
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_TRUE(rules_are(guard_expected({})));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	EXPECT_TRUE(rules_are(on));
	EXPECT_NE(std::string::npos, match_reply().find(R"("dns_guard":1)"));
	EXPECT_EQ(0, harness::daemon_stop());
}

} // namespace
