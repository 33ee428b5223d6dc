/* Chains written whole, in the sandbox: a reader polling every chain of
 * both families while modes flip, rules recompile and lists change never
 * sees one empty or partial; an IPv6 side that keeps failing is retried on
 * its own and never touches the IPv4 chain. */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "ip_rules.h"

namespace {

using strings = std::vector<std::string>;

std::string lines_of(const strings &v)
{
	std::string t;
	for (const auto &l : v)
		t += l + "\n";
	return t;
}

harness::call_result deal(const char *method, const std::string &json)
{
	return harness::call_filter(method, json.c_str(), 10000);
}

std::string set_mode(int mode)
{
	return "{\"action\":\"set_mode\",\"mode\":" + std::to_string(mode) + "}";
}

/* the rules of a chain as iptables -S prints them, read without the
 * harness (from the poller's thread) */
strings read_chain(const char *tool, const char *chain)
{
	std::string cmd = std::string(tool) + " -w -S " + chain + " 2>&1";
	strings rules;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return { "popen failed" };
	char line[512];
	while (fgets(line, sizeof(line), p)) {
		std::string l(line);
		while (!l.empty() && l.back() == '\n')
			l.pop_back();
		if (l.rfind("-A ", 0) == 0 || l.find("No chain") != std::string::npos)
			rules.push_back(l);
	}
	pclose(p);
	return rules;
}

struct watched {
	const char *tool, *chain;
	std::vector<strings> allowed; /* every whole state the lists allow */
};

struct ChainCommit : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override
	{
		harness::settle_after_calls(true);
		harness::sh("rm -f " + harness::run_dir() + "/bin/ip6tables-restore");
		int stopped = harness::daemon_stop(15000);
		EXPECT_TRUE(stopped == 0 || stopped == -2) << stopped << harness::daemon_stderr();
	}

	void start()
	{
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object("domain_filter", 20000))
			<< harness::daemon_stderr();
	}
};

const strings domain_block = { "-m set --match-set domain_filter_dns_list src -j DROP" };
const strings domain_allow = { "-m set --match-set domain_filter_dns_list src -j RETURN",
	"-j DROP" };
const strings mac_block = { "-m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"-m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j DROP",
	"-m conntrack --ctstate NEW -j RETURN" };
const strings mac_allow = { "-m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"-m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j RETURN",
	"-m conntrack --ctstate NEW -j DROP" };

strings with_chain(const char *chain, const strings &rules)
{
	strings out;
	for (const auto &r : rules)
		out.push_back(std::string("-A ") + chain + " " + r);
	return out;
}

TEST_F(ChainCommit, APollerNeverSeesAChainEmptyOrPartial)
{
	start();
	using namespace ip_it;
	ASSERT_EQ(0, add({ .name = "a", .id = 1, .src_ip = "192.0.2.1", .strategy = 1 }));
	ASSERT_EQ(0, add({ .name = "b", .id = 2, .src_ip = "192.0.2.2", .strategy = 1 }));
	ASSERT_EQ(0, reload(1));
	ASSERT_TRUE(chain_becomes({ "-A NEW_IP_FILTER -s 192.0.2.1 -p tcp -j DROP",
		"-A NEW_IP_FILTER -s 192.0.2.2 -p tcp -j DROP" }, 10000));
	const strings ip_now = harness::chain_rules("NEW_IP_FILTER");
	ASSERT_EQ(2u, ip_now.size());

	/* iptables prints them in its own form: learnt from the real tool */
	auto form = [](const char *chain, const strings &rules, harness::ip_family f) {
		return harness::expected_rules(chain, with_chain(chain, rules), f);
	};
	std::vector<watched> chains = {
		{ "iptables", "DOMAIN_FILTER", { form("DOMAIN_FILTER", domain_block, harness::ip4),
			form("DOMAIN_FILTER", domain_allow, harness::ip4) } },
		/* the kernel way writes no IPv6 rules */
		{ "ip6tables", "DOMAIN_FILTER", { {} } },
		{ "iptables", "NEW_MAC_FILTER", { form("NEW_MAC_FILTER", mac_block, harness::ip4),
			form("NEW_MAC_FILTER", mac_allow, harness::ip4) } },
		{ "ip6tables", "NEW_MAC_FILTER", { form("NEW_MAC_FILTER", mac_block, harness::ip6),
			form("NEW_MAC_FILTER", mac_allow, harness::ip6) } },
		{ "iptables", "NEW_IP_FILTER", { ip_now } },
	};
	/* every chain in a state of the lists before the poller starts */
	for (const auto &w : chains) {
		SCOPED_TRACE(std::string(w.tool) + " " + w.chain);
		ASSERT_TRUE(harness::wait_until([&] {
			strings now = read_chain(w.tool, w.chain);
			return std::find(w.allowed.begin(), w.allowed.end(), now) != w.allowed.end();
		}, 10000)) << lines_of(read_chain(w.tool, w.chain));
	}

	std::atomic<bool> stop{ false };
	std::mutex mu;
	strings seen_wrong;
	long reads = 0;
	std::thread poller([&] {
		while (!stop) {
			for (const auto &w : chains) {
				strings now = read_chain(w.tool, w.chain);
				bool ok = std::find(w.allowed.begin(), w.allowed.end(), now) !=
					w.allowed.end();
				std::lock_guard<std::mutex> lock(mu);
				reads++;
				if (!ok && seen_wrong.size() < 20)
					seen_wrong.push_back(std::string(w.tool) + " " + w.chain + ": " +
						std::to_string(now.size()) + " rules: " +
						lines_of(now));
			}
		}
	});

	/* the calls do not wait for their loads: rewrites overlap reads */
	harness::settle_after_calls(false);
	for (int i = 0; i < 200; i++) {
		int mode = i % 2 ? 0 : 1;
		EXPECT_EQ(0, deal("domain_filter_deal", set_mode(mode)).status);
		EXPECT_EQ(0, deal("mac_filter_deal", set_mode(mode)).status);
		if (i % 4 == 0) {
			EXPECT_EQ(0, reload(1));
		}
		/* the domain list changes too (its set's refills) */
		if (i % 50 == 49) {
			EXPECT_EQ(0, deal("domain_filter_deal", R"({"action":"clean"})").status);
		} else {
			EXPECT_EQ(0, deal("domain_filter_deal", "{\"action\":\"add\",\"dns_array\":"
				"[{\"dns\":\"poll" + std::to_string(i) + ".example\"}]}").status);
		}
		/* rewrites start at different points of the reads */
		harness::sleep_ms(10 + i % 3 * 10);
	}
	harness::settle_after_calls(true);
	EXPECT_TRUE(harness::loads_settled(20000));
	stop = true;
	poller.join();
	EXPECT_TRUE(seen_wrong.empty()) << lines_of(seen_wrong);
	EXPECT_GE(reads, 100) << "the poller read the chains all along";
	/* the lists' last state is what the chains hold, once their queued
	 * writes have run */
	for (const watched *w : { &chains[0], &chains[2], &chains[3] }) {
		EXPECT_TRUE(harness::wait_until([&] {
			return read_chain(w->tool, w->chain) == w->allowed[0];
		}, 10000)) << w->tool << " " << w->chain;
		EXPECT_EQ(w->allowed[0], read_chain(w->tool, w->chain));
	}
}

/* The IPv6 side of NEW_MAC_FILTER keeps failing (its tool refuses): it is
 * tried again and again on its own, logged once, and a rule someone put in
 * the IPv4 chain stays through every retry, until the IPv6 side works. */
TEST_F(ChainCommit, AFailingIpv6SideNeverTouchesTheIpv4Chain)
{
	start();
	auto v4 = [] { return read_chain("iptables", "NEW_MAC_FILTER"); };
	ASSERT_TRUE(harness::wait_until([&] { return v4().size() == 3; }, 10000))
		<< lines_of(v4());

	std::string tries = harness::run_dir() + "/ip6-tries";
	std::string wrapper = harness::run_dir() + "/bin/ip6tables-restore";
	ASSERT_TRUE(harness::write_file(wrapper, "#!/bin/sh\necho x >>" + tries +
		"\necho 'ip6tables-restore v1.8.9: no IPv6 here' >&2\nexit 1\n"));
	ASSERT_EQ(0, harness::sh("chmod 755 " + wrapper).status);

	/* both families rewritten for the mode: IPv4 works, IPv6 fails */
	ASSERT_EQ(0, deal("mac_filter_deal", set_mode(1)).status);
	const strings allow4 = harness::expected_rules("NEW_MAC_FILTER",
		with_chain("NEW_MAC_FILTER", mac_allow), harness::ip4);
	ASSERT_TRUE(harness::wait_until([&] { return v4() == allow4; }, 10000))
		<< lines_of(v4());
	ASSERT_EQ(0, harness::sh("iptables -w -A NEW_MAC_FILTER -s 192.0.2.77/32 -j RETURN").status);
	strings marked = v4();
	ASSERT_EQ(4u, marked.size());

	/* retries after 1, 2, 4 s ...: three more tries within ~8 s; the
	 * IPv4 chain keeps the marker at every look */
	long long end = harness::now_ms() + 12000;
	bool kept = true;
	while (harness::now_ms() < end) {
		if (v4() != marked) {
			kept = false;
			break;
		}
		harness::sleep_ms(25);
	}
	EXPECT_TRUE(kept) << lines_of(v4());
	int tried = (int)harness::split_lines(harness::read_file(tries)).size();
	EXPECT_GE(tried, 4) << "the first try and its retries";
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(),
		"NEW_MAC_FILTER (IPv6): \"ip6tables-restore -w 10 -n\" failed"))
		<< lines_of(harness::daemon_log());
	EXPECT_EQ(0, harness::count_containing(harness::daemon_log(), "NEW_MAC_FILTER: \""));

	/* the tool works again: the IPv6 side comes back on its own */
	harness::sh("rm -f " + wrapper);
	const strings allow6 = harness::expected_rules("NEW_MAC_FILTER",
		with_chain("NEW_MAC_FILTER", mac_allow), harness::ip6);
	EXPECT_TRUE(harness::wait_until([&] {
		return read_chain("ip6tables", "NEW_MAC_FILTER") == allow6;
	}, 20000));
	EXPECT_EQ(marked, v4());
}

/* A deleted IPv6 chain (its jump flushed first) is declared again by the
 * next commit: the IPv4 chain is written once, the marker put in it
 * afterwards stays. */
TEST_F(ChainCommit, ADeletedIpv6ChainIsMadeAgainByItsCommit)
{
	start();
	auto v4 = [] { return read_chain("iptables", "NEW_MAC_FILTER"); };
	ASSERT_TRUE(harness::wait_until([&] { return v4().size() == 3; }, 10000));
	ASSERT_EQ(0, harness::sh("ip6tables -w -S | grep -- '-j NEW_MAC_FILTER' | sed 's/^-A/-D/' | "
		"while read -r r; do ip6tables -w $r; done; ip6tables -w -F NEW_MAC_FILTER && "
		"ip6tables -w -X NEW_MAC_FILTER").status);
	ASSERT_EQ(0, deal("mac_filter_deal", set_mode(1)).status);
	const strings allow6 = harness::expected_rules("NEW_MAC_FILTER",
		with_chain("NEW_MAC_FILTER", mac_allow), harness::ip6);
	EXPECT_TRUE(harness::wait_until([&] {
		return read_chain("ip6tables", "NEW_MAC_FILTER") == allow6;
	}, 10000)) << lines_of(read_chain("ip6tables", "NEW_MAC_FILTER"));
	ASSERT_EQ(0, harness::sh("iptables -w -A NEW_MAC_FILTER -s 192.0.2.77/32 -j RETURN").status);
	strings marked = v4();
	EXPECT_TRUE(harness::loads_settled());
	EXPECT_EQ(marked, v4());
}

} // namespace
