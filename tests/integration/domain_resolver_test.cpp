/* The domain filter on a kernel without hash:dns: the router's real
 * dnsmasq learns the addresses of listed names into the kernel's own
 * hash:ip sets, and DOMAIN_FILTER in iptables and ip6tables matches real
 * packets against them. A client namespace looks names up through the
 * router and connects to servers behind it (harness.h, "the DNS lab"). */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using names = std::vector<std::string>;

const char SET4[] = "domain_filter_dns_ip4";
const char SET6[] = "domain_filter_dns_ip6";
const char CONF[] = "/tmp/dnsmasq.d/domain_filter.conf";
const char RESOLVER_LINE[] = "names matched by the addresses dnsmasq resolves";
const char KERNEL_LINE[] = "names matched by the kernel's hash:dns set";

const harness::lab_name listed = { "listed.example", "203.0.113.10", "2001:db8:3::10" };
const harness::lab_name other = { "other.example", "203.0.113.11", "2001:db8:3::11" };
const harness::lab_name late = { "late.example", "203.0.113.12", "2001:db8:3::12" };

std::string rules_of(const char *tool, const char *set, int mode)
{
	return std::string(tool) + " -A DOMAIN_FILTER -m set --match-set " + set + " dst -j " +
	       (mode == 1 ? "RETURN" : "DROP");
}

/* the chain of both families for the mode, as the tools print it back */
std::vector<std::string> expected_chain(int mode)
{
	std::vector<std::string> all;
	for (auto [tool, set, family] : { std::tuple{ "iptables", SET4, harness::ip4 },
					  std::tuple{ "ip6tables", SET6, harness::ip6 } }) {
		std::vector<std::string> rules;
		if (mode == 1)
			rules.push_back(std::string(tool) + " -A DOMAIN_FILTER -m conntrack --ctstate "
							    "RELATED,ESTABLISHED -j RETURN");
		rules.push_back(rules_of(tool, set, mode));
		if (mode == 1)
			rules.push_back(std::string(tool) + " -A DOMAIN_FILTER -j DROP");
		for (auto &r : harness::expected_rules("DOMAIN_FILTER", rules, family))
			all.push_back(r);
	}
	return all;
}

std::vector<std::string> chain_now()
{
	auto all = harness::chain_rules("DOMAIN_FILTER");
	for (auto &r : harness::chain_rules("DOMAIN_FILTER", harness::ip6))
		all.push_back(r);
	return all;
}

int deal(const std::string &json)
{
	return harness::call_filter("domain_filter_deal", json.c_str()).status;
}

/* names given as JSON string texts */
int change(const char *action, const char *key, const names &json_names)
{
	std::string j = std::string("{\"action\":\"") + action + "\",\"" + key + "\":[";
	for (size_t i = 0; i < json_names.size(); i++)
		j += (i ? ",{\"dns\":" : "{\"dns\":") + json_names[i] + "}";
	return deal(j + "]}");
}

int add(const harness::lab_name &n)
{
	return change("add", "dns_array", { "\"" + n.name + "\"" });
}

int del(const harness::lab_name &n)
{
	return change("del", "del_array", { "\"" + n.name + "\"" });
}

std::string match_reply()
{
	return harness::call_filter("domain_filter_deal", R"({"action":"get_match"})").reply;
}

/* the names the dnsmasq file directs to the sets */
names conf_names()
{
	names out;
	for (auto &l : harness::split_lines(harness::read_file(CONF)))
		if (l.rfind("ipset=/", 0) == 0)
			out.push_back(l.substr(7, l.find('/', 7) - 7));
	return out;
}

/* Until dnsmasq reads a file with these names and the daemon has nothing
 * left to do. */
bool resolved(const names &want)
{
	return harness::wait_until(
		[&] {
			return conf_names() == want &&
			       match_reply() == R"({"match":"resolver","dnsmasq":"ok"})";
		},
		8000, 50);
}

/* The client looks the name up, both families, as a device would before
 * it connects. */
void look_up(const harness::lab_name &n)
{
	EXPECT_EQ(names{ n.v4 }, harness::lab_lookup(n.name.c_str(), "A"));
	EXPECT_EQ(names{ n.v6 }, harness::lab_lookup(n.name.c_str(), "AAAA"));
}

/* Whether connections to the name's addresses go through, in both
 * families alike; "mixed" when they differ. */
const char *reach(const harness::lab_name &n)
{
	bool v4 = harness::lab_connects(n.v4.c_str(), 500);
	bool v6 = harness::lab_connects(n.v6.c_str(), 500);
	return v4 != v6 ? "mixed" : v4 ? "passes" : "dropped";
}

struct ResolverWay : ::testing::Test {
	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(harness::ipset_set_hash_dns(false));
		ASSERT_TRUE(harness::dns_lab_start({ listed, other, late }));
	}

	void TearDown() override
	{
		harness::daemon_stop();
		harness::dns_lab_stop();
	}

	/* The daemon with the lab's restart command and `mode`. */
	static void start(int mode = 0, const std::string &restart = harness::lab_restart_command)
	{
		ASSERT_TRUE(harness::uci_write("domain_filter",
			"config save 'param'\n\toption mode '" + std::to_string(mode) +
				"'\n\toption dnsmasq_restart '" + restart + "'\n"));
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object()) << harness::daemon_stderr();
	}
};

TEST_F(ResolverWay, AutoPicksItOnThisKernel)
{
	start();
	ASSERT_TRUE(resolved({})) << match_reply() << harness::daemon_stderr();
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), RESOLVER_LINE));
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "match 'auto'"));
	EXPECT_TRUE(harness::kernel_set_exists(SET4));
	EXPECT_TRUE(harness::kernel_set_exists(SET6));
	EXPECT_FALSE(harness::ipset_exists("domain_filter_dns_list"));
	EXPECT_EQ(expected_chain(0), chain_now());
	EXPECT_EQ(R"({"mode":0,"dns_list":[]})",
		  harness::call_filter("domain_filter_deal", R"({"action":"get"})").reply);
	EXPECT_TRUE(harness::lab_dnsmasq_running());

	/* the stop takes everything away but the chains */
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_FALSE(harness::kernel_set_exists(SET4));
	EXPECT_FALSE(harness::kernel_set_exists(SET6));
	EXPECT_TRUE(chain_now().empty());
	bool there = true;
	harness::read_file(CONF, &there);
	EXPECT_FALSE(there);
}

TEST_F(ResolverWay, BlockModeDropsTrafficToListedNamesOnly)
{
	start(0);
	ASSERT_EQ(0, add(listed));
	ASSERT_TRUE(resolved({ listed.name })) << harness::daemon_stderr();
	EXPECT_STREQ("passes", reach(listed)) << "not looked up since dnsmasq read the list";
	look_up(listed);
	look_up(other);
	EXPECT_EQ(names{ listed.v4 }, harness::kernel_set_members(SET4));
	EXPECT_EQ(names{ listed.v6 }, harness::kernel_set_members(SET6));
	EXPECT_STREQ("dropped", reach(listed));
	EXPECT_STREQ("passes", reach(other));
	/* a subdomain is covered by its listed name */
	EXPECT_EQ(names{ listed.v4 }, harness::lab_lookup(("www." + listed.name).c_str()));
}

TEST_F(ResolverWay, AllowModeLetsThroughListedNamesOnly)
{
	start(1);
	ASSERT_EQ(0, add(listed));
	ASSERT_TRUE(resolved({ listed.name })) << harness::daemon_stderr();
	EXPECT_EQ(expected_chain(1), chain_now());
	EXPECT_STREQ("dropped", reach(listed)) << "not looked up yet";
	look_up(listed);
	look_up(other);
	EXPECT_STREQ("passes", reach(listed));
	EXPECT_STREQ("dropped", reach(other));

	/* a connection allowed when it began carries on after its name left
	 * the list; new ones are dropped at once */
	int open = harness::lab_connect(listed.v4.c_str());
	ASSERT_GE(open, 0);
	ASSERT_EQ(0, del(listed));
	EXPECT_STREQ("dropped", reach(listed));
	EXPECT_TRUE(harness::lab_echoes(open));
	close(open);
}

TEST_F(ResolverWay, ARemovedNameStopsAtOnceAnAddedOneAfterItsLookup)
{
	start(0);
	ASSERT_EQ(0, add(listed));
	ASSERT_TRUE(resolved({ listed.name }));
	look_up(listed);
	ASSERT_STREQ("dropped", reach(listed));

	ASSERT_EQ(0, del(listed));
	EXPECT_STREQ("passes", reach(listed)) << "within the second of the change";
	ASSERT_TRUE(resolved({})) << harness::daemon_stderr();
	look_up(listed);
	EXPECT_STREQ("passes", reach(listed)) << "dnsmasq no longer adds it";
	EXPECT_TRUE(harness::kernel_set_members(SET4).empty());

	ASSERT_EQ(0, add(late));
	ASSERT_TRUE(resolved({ late.name }));
	EXPECT_STREQ("passes", reach(late)) << "before its lookup";
	look_up(late);
	EXPECT_STREQ("dropped", reach(late));
	EXPECT_STREQ("passes", reach(listed));
}

TEST_F(ResolverWay, ModeAndListSurviveARestart)
{
	start(0);
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})"));
	ASSERT_EQ(0, add(listed));
	ASSERT_TRUE(resolved({ listed.name }));
	ASSERT_EQ(0, harness::daemon_stop()) << harness::daemon_stderr();
	/* the save kept the option the package was given */
	std::string uci = harness::uci_read("domain_filter");
	EXPECT_NE(std::string::npos, uci.find("option dnsmasq_restart")) << uci;
	EXPECT_NE(std::string::npos, uci.find("option mode '1'")) << uci;

	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	ASSERT_TRUE(resolved({ listed.name })) << harness::daemon_stderr();
	EXPECT_EQ(R"({"mode":1,"dns_list":[{"dns":"listed.example"}]})",
		  harness::call_filter("domain_filter_deal", R"({"action":"get"})").reply);
	look_up(listed);
	look_up(other);
	EXPECT_STREQ("passes", reach(listed));
	EXPECT_STREQ("dropped", reach(other));
}

TEST_F(ResolverWay, BadNamesNeverBreakDnsmasq)
{
	start(0);
	ASSERT_EQ(0, change("add", "dns_array",
			    { R"("listed.example")", R"("a b")", R"("-exist")", R"("x/y")", R"("#")",
			      R"("c\nipset=/other.example/domain_filter_dns_ip4")", R"("q\"q")",
			      R"("server=/other.example/127.0.0.1")" }));
	ASSERT_TRUE(resolved({ listed.name })) << harness::daemon_stderr();
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "7 name(s) left out of"));
	EXPECT_TRUE(harness::lab_dnsmasq_running());
	look_up(listed);
	look_up(other);
	EXPECT_STREQ("dropped", reach(listed));
	EXPECT_STREQ("passes", reach(other));
}

TEST_F(ResolverWay, AnUnchangedFileRestartsNothing)
{
	start(0);
	ASSERT_TRUE(resolved({}));
	int restarts = harness::lab_dnsmasq_restarts();
	EXPECT_GE(restarts, 1) << "the start drops dnsmasq's cache";

	/* a name dnsmasq never gets, added and removed; the current mode set */
	ASSERT_EQ(0, change("add", "dns_array", { R"("a b")" }));
	harness::sleep_ms(1500);
	ASSERT_EQ(0, change("del", "del_array", { R"("a b")" }));
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":0})"));
	harness::sleep_ms(1500);
	EXPECT_EQ(restarts, harness::lab_dnsmasq_restarts());

	/* a new mode empties the sets: dnsmasq must forget its answers */
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})"));
	EXPECT_TRUE(harness::wait_until([&] { return harness::lab_dnsmasq_restarts() > restarts; },
					4000));
	EXPECT_EQ(expected_chain(1), chain_now());
}

TEST_F(ResolverWay, ADnsmasqWithoutIpsetIsToldOnceAndCheckedAgain)
{
	/* first in PATH, for the daemon's version check only */
	std::string fake = harness::run_dir() + "/bin/dnsmasq";
	ASSERT_TRUE(harness::write_file(fake, "#!/bin/sh\necho 'Dnsmasq version 2.90'\n"
					      "echo 'Compile time options: IPv6 no-ipset no-nftset'\n"));
	ASSERT_EQ(0, chmod(fake.c_str(), 0755));
	start(0);
	ASSERT_EQ(0, add(listed));
	auto no_ipset = [] { return match_reply() == R"({"match":"resolver","dnsmasq":"no ipset"})"; };
	ASSERT_TRUE(harness::wait_until(no_ipset, 4000)) << match_reply();
	ASSERT_EQ(0, add(other));
	harness::sleep_ms(1500);
	EXPECT_TRUE(no_ipset());
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "has no ipset support"));
	EXPECT_TRUE(conf_names().empty());
	EXPECT_EQ(0, harness::lab_dnsmasq_restarts());

	ASSERT_EQ(0, unlink(fake.c_str()));
	ASSERT_EQ(0, add(late));
	ASSERT_TRUE(resolved({ late.name, other.name, listed.name })) << harness::daemon_stderr();
	look_up(other);
	EXPECT_STREQ("dropped", reach(other));
}

TEST_F(ResolverWay, AFailedRestartIsToldOnceAndTriedAgain)
{
	std::string flag = harness::run_dir() + "/restart-fails";
	std::string script = harness::run_dir() + "/flaky-restart";
	ASSERT_TRUE(harness::write_file(flag, ""));
	ASSERT_TRUE(harness::write_file(script, "[ -e " + flag + " ] && exit 3\nexec " +
							harness::lab_restart_command + "\n"));
	start(0, "/bin/sh " + script);
	auto failed = [] { return match_reply() == R"({"match":"resolver","dnsmasq":"failed"})"; };
	ASSERT_TRUE(harness::wait_until(failed, 4000)) << match_reply();
	ASSERT_EQ(0, add(listed));
	harness::sleep_ms(1500);
	EXPECT_TRUE(failed());
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "failed with status 3"));

	ASSERT_EQ(0, unlink(flag.c_str()));
	ASSERT_EQ(0, add(other));
	ASSERT_TRUE(resolved({ other.name, listed.name })) << harness::daemon_stderr();
	look_up(listed);
	EXPECT_STREQ("dropped", reach(listed));
}

/* The way is chosen once at start, from the option and the kernel. */
TEST(DomainWay, ChosenAtStartFromTheOptionAndTheKernel)
{
	static const struct {
		const char *name;
		bool hash_dns;
		const char *match; /* null: no option */
		bool resolver;
	} rows[] = {
		{ "auto, hash:dns known", true, nullptr, false },
		{ "auto, no hash:dns", false, "auto", true },
		{ "resolver where hash:dns is known", true, "resolver", true },
		{ "kernel where there is no hash:dns", false, "kernel", false },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(harness::ipset_set_hash_dns(r.hash_dns));
		std::string uci = "config save 'param'\n\toption mode '0'\n";
		if (r.match)
			uci += std::string("\toption match '") + r.match + "'\n";
		ASSERT_TRUE(harness::uci_write("domain_filter", uci));
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object());
		auto log = harness::daemon_log();
		EXPECT_EQ(r.resolver ? 1 : 0, harness::count_containing(log, RESOLVER_LINE));
		EXPECT_EQ(r.resolver ? 0 : 1, harness::count_containing(log, KERNEL_LINE));
		EXPECT_EQ(r.resolver, harness::kernel_set_exists(SET4));
		/* forced onto a kernel without the type, its create fails */
		EXPECT_EQ(!r.resolver && r.hash_dns, harness::ipset_exists("domain_filter_dns_list"));
		EXPECT_EQ(r.resolver ? R"({"match":"resolver")" : R"({"match":"kernel"})",
			  match_reply().substr(0, r.resolver ? 19 : 100));
		if (!r.resolver) {
			/* the kernel way's own commands, after the probe */
			auto calls = harness::ipset_log();
			ASSERT_FALSE(calls.empty());
			EXPECT_EQ(1, std::count_if(calls.begin(), calls.end(), [](auto &c) {
					  return c.cmdline ==
						 "ipset create domain_filter_dns_list hash:dns maxelem 65536";
				  }));
		}
		EXPECT_EQ(0, harness::daemon_stop());
	}
}

/* The sandbox itself: the recording ipset leaves hash:ip sets to the
 * kernel, where dnsmasq's adds land, and models hash:dns as asked. */
TEST_F(ResolverWay, LabDnsmasqFillsKernelSetsThroughTheRecorder)
{
	auto r = harness::sh("(ipset create s4 hash:ip family inet timeout 60 && "
			     "ipset create s6 hash:ip family inet6 timeout 60) 2>&1");
	ASSERT_EQ(0, r.status) << r.out;
	ASSERT_TRUE(harness::write_file(std::string(harness::lab_dnsmasq_dir) + "/t.conf",
					"ipset=/listed.example/s4,s6\n"));
	ASSERT_EQ(0, harness::sh(harness::lab_restart_command).status);
	EXPECT_EQ(1, harness::lab_dnsmasq_restarts());

	EXPECT_EQ(names{ listed.v4 }, harness::lab_lookup("listed.example"));
	EXPECT_EQ(names{ listed.v6 }, harness::lab_lookup("www.listed.example", "AAAA"));
	EXPECT_EQ(names{ other.v4 }, harness::lab_lookup("other.example"));
	EXPECT_EQ(names{ listed.v4 }, harness::kernel_set_members("s4"));
	EXPECT_EQ(names{ listed.v6 }, harness::kernel_set_members("s6"));
	EXPECT_FALSE(harness::ipset_exists("s4")) << "not modelled";
	EXPECT_STREQ("passes", reach(other));

	auto log = harness::ipset_log();
	ASSERT_EQ(2u, log.size());
	EXPECT_EQ("ipset create s4 hash:ip family inet timeout 60", log[0].cmdline);
	EXPECT_EQ(0, log[0].status);

	ASSERT_TRUE(harness::ipset_set_hash_dns(true));
	EXPECT_EQ(0, harness::sh("ipset -exist create probe hash:dns && ipset destroy probe").status);
	ASSERT_TRUE(harness::ipset_set_hash_dns(false));
	r = harness::sh("ipset -exist create probe hash:dns 2>&1");
	EXPECT_EQ(1, r.status);
	EXPECT_EQ("ipset v7.17: Syntax error: typename 'hash:dns' is unknown\n", r.out);
}

} // namespace
