/* Start-up and stop of the daemon in the sandbox: the kernel state it
 * creates and tears down, and the object it puts on the bus. */
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>


#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::chain_rules;
using harness::chain_rules_both;
using harness::expected_rules;
using harness::expected_rules_both;

const char DNS_SET[] = "domain_filter_dns_list";
const char MAC_SET[] = "mac_filter_mac_list";

const std::vector<std::string> domain_mode0 = {
	"iptables -A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j DROP",
};

const std::vector<std::string> mac_mode0 = {
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"iptables -A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j DROP",
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate NEW -j RETURN",
};
const std::vector<std::string> mac_mode1 = {
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"iptables -A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j RETURN",
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate NEW -j DROP",
};

struct Lifecycle : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override { harness::daemon_stop(); }

	void start()
	{
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object("domain_filter"))
			<< harness::daemon_stderr();
	}
};

/* Calls of the recorder whose command line is exactly `cmdline`. */
std::vector<harness::ipset_call> calls_of(const std::string &cmdline)
{
	std::vector<harness::ipset_call> found;
	for (auto &c : harness::ipset_log())
		if (c.cmdline == cmdline)
			found.push_back(c);
	return found;
}

/* Waits until `chain` reads back as `want` (the start-up's and the
 * calls' chains are written by queued loads). */
bool chain_becomes(const std::vector<std::string> &want, const char *chain)
{
	return harness::wait_until([&] { return chain_rules(chain) == want; }, 10000);
}

bool mac_chain_becomes(const std::vector<std::string> &want)
{
	return harness::wait_until([&] { return chain_rules_both("NEW_MAC_FILTER") == want; },
				   10000);
}

/* DOMAIN_FILTER and NEW_MAC_FILTER (both families) come to the rules of
 * mode 0. */
void expect_mode0_chains()
{
	const auto domain0 = expected_rules("DOMAIN_FILTER", domain_mode0);
	EXPECT_TRUE(chain_becomes(domain0, "DOMAIN_FILTER"));
	EXPECT_EQ(domain0, chain_rules("DOMAIN_FILTER"));
	const auto mac0 = expected_rules_both("NEW_MAC_FILTER", mac_mode0);
	EXPECT_TRUE(mac_chain_becomes(mac0));
	EXPECT_EQ(mac0, chain_rules_both("NEW_MAC_FILTER"));
}

/* Index in the ipset log of the first call with this command line, or -1. */
int first_call(const std::string &cmdline)
{
	auto log = harness::ipset_log();
	for (size_t i = 0; i < log.size(); i++)
		if (log[i].cmdline == cmdline)
			return static_cast<int>(i);
	return -1;
}

TEST_F(Lifecycle, FirstStartWithoutPackagesCreatesSetsAndModeZeroRules)
{
	start();

	EXPECT_TRUE(harness::wait_until(
		[] { return harness::ipset_exists(MAC_SET) && harness::ipset_exists(DNS_SET); },
		10000));
	EXPECT_EQ("hash:mac", harness::ipset_type(MAC_SET));
	EXPECT_EQ("hash:dns", harness::ipset_type(DNS_SET));
	EXPECT_TRUE(harness::ipset_members(MAC_SET).empty());
	EXPECT_TRUE(harness::ipset_members(DNS_SET).empty());

	/* the MAC list comes up before the domain list */
	int mac = first_call("ipset create mac_filter_mac_list hash:mac maxelem 65536");
	int dns = first_call("ipset create domain_filter_dns_list hash:dns maxelem 65536");
	ASSERT_GE(mac, 0);
	ASSERT_GE(dns, 0);
	EXPECT_LT(mac, dns);
	EXPECT_EQ(0, harness::ipset_log()[mac].status);
	EXPECT_EQ(0, harness::ipset_log()[dns].status);

	expect_mode0_chains();
	EXPECT_TRUE(chain_rules("NEW_IP_FILTER").empty());

	/* no package appears without a change to save */
	harness::sleep_ms(1500);
	for (const char *pkg : { "domain_filter", "mac_filter", "ip_filter" }) {
		bool ok;
		harness::uci_read(pkg, &ok);
		EXPECT_FALSE(ok) << pkg;
	}
	EXPECT_TRUE(harness::daemon_running());
}

/* the five methods, then the three that only read */
TEST_F(Lifecycle, ListsItsMethodsWithTheirPolicies)
{
	start();
	auto r = harness::sh("ubus -v list domain_filter");
	ASSERT_EQ(0, r.status);
	auto lines = harness::split_lines(r.out);
	ASSERT_EQ(10u, lines.size()) << r.out;
	EXPECT_TRUE(harness::matches(lines[0], "^'domain_filter' @[0-9a-f]{8}$"))
		<< lines[0];

	const char *methods[] = {
		"\t\"domain_filter_deal\":{\"action\":\"String\",\"mode\":\"Integer\","
		"\"dns\":\"String\",\"start\":\"Integer\",\"count\":\"Integer\","
		"\"dns_array\":\"Array\",\"old_array\":\"Array\",\"new_array\":\"Array\","
		"\"del_array\":\"Array\",\"recover_array\":\"Array\",\"dns_guard\":\"Integer\"}",

		"\t\"mac_filter_deal\":{\"action\":\"String\",\"mode\":\"Integer\","
		"\"mac\":\"String\",\"name\":\"String\",\"start\":\"Integer\","
		"\"count\":\"Integer\",\"mac_array\":\"Array\",\"old_array\":\"Array\","
		"\"new_array\":\"Array\",\"del_array\":\"Array\",\"recover_array\":\"Array\"}",

		"\t\"ip_filter_deal\":{\"action\":\"String\",\"name\":\"String\","
		"\"enable\":\"Integer\",\"id\":\"Integer\",\"src_ip\":\"String\","
		"\"dst_ip\":\"String\",\"proto\":\"String\",\"src_port_mode\":\"Integer\","
		"\"src_port\":\"String\",\"dst_port_mode\":\"Integer\",\"dst_port\":\"String\","
		"\"time_mode\":\"Integer\",\"day_flags\":\"Integer\",\"start_hour\":\"Integer\","
		"\"start_min\":\"Integer\",\"end_hour\":\"Integer\",\"end_min\":\"Integer\","
		"\"in_dev\":\"String\",\"out_dev\":\"String\",\"strategy\":\"Integer\","
		"\"start\":\"Integer\",\"count\":\"Integer\",\"old_array\":\"Array\","
		"\"new_array\":\"Array\",\"del_array\":\"Array\",\"recover_array\":\"Array\"}",

		"\t\"ip_filter_dev_get\":{}",

		"\t\"ip_filter_rule_reload\":{\"delay\":\"Integer\"}",

		"\t\"domain_filter_get\":{\"start\":\"Integer\",\"count\":\"Integer\"}",
		"\t\"mac_filter_get\":{\"start\":\"Integer\",\"count\":\"Integer\"}",
		"\t\"ip_filter_get\":{\"start\":\"Integer\",\"count\":\"Integer\"}",
		"\t\"domain_filter_get_match\":{}",
	};
	for (size_t i = 0; i < std::size(methods); i++) {
		EXPECT_EQ(methods[i], lines[i + 1]);
	}
}

TEST_F(Lifecycle, StopFlushesTheChainsAndDestroysTheSets)
{
	start();
	/* something in the IP chain, as a compiled rule would be */
	ASSERT_EQ(0, harness::sh("iptables -w -A NEW_IP_FILTER -s 10.0.0.1 -j DROP").status);

	EXPECT_EQ(0, harness::daemon_stop());

	for (const char *chain : { "DOMAIN_FILTER", "NEW_MAC_FILTER", "NEW_IP_FILTER" }) {
		EXPECT_TRUE(chain_rules(chain).empty()) << chain;
	}
	EXPECT_TRUE(chain_rules("NEW_MAC_FILTER", harness::ip6).empty());
	/* a destroy succeeds only once no rule uses the set */
	for (const char *set : { DNS_SET, MAC_SET }) {
		SCOPED_TRACE(set);
		auto destroys = calls_of(std::string("ipset destroy ") + set);
		ASSERT_EQ(1u, destroys.size());
		EXPECT_EQ(0, destroys[0].status);
		EXPECT_FALSE(harness::ipset_exists(set));
		EXPECT_FALSE(harness::kernel_set_exists(set));
	}
	/* the domain set goes before the MAC set */
	EXPECT_LT(first_call("ipset destroy domain_filter_dns_list"),
		  first_call("ipset destroy mac_filter_mac_list"));
	/* the chains stay where the firewall hooked them, in its order */
	EXPECT_EQ((std::vector<std::string>{ "-A FORWARD -j NEW_MAC_FILTER",
					     "-A FORWARD -j DOMAIN_FILTER",
					     "-A FORWARD -j DOMAIN_FILTER_DNS_GUARD",
					     "-A FORWARD -j NEW_IP_FILTER" }),
		  chain_rules("FORWARD"));
	EXPECT_EQ((std::vector<std::string>{ "-A FORWARD -j NEW_MAC_FILTER",
					     "-A FORWARD -j DOMAIN_FILTER",
					     "-A FORWARD -j DOMAIN_FILTER_DNS_GUARD" }),
		  chain_rules("FORWARD", harness::ip6));
	/* and the working directory stays */
	struct stat st;
	EXPECT_EQ(0, lstat(harness::work_dir, &st));
}

/* An IPv4-only firewall: the IPv6 lines fail, and nothing else changes. */
TEST_F(Lifecycle, WithoutTheIpv6ChainTheIpv4FilterWorksAsBefore)
{
	ASSERT_EQ(0, harness::sh("ip6tables -w -D FORWARD -j NEW_MAC_FILTER && "
				 "ip6tables -w -X NEW_MAC_FILTER")
			     .status);
	start();
	const auto mac0 = expected_rules("NEW_MAC_FILTER", mac_mode0);
	EXPECT_TRUE(chain_becomes(mac0, "NEW_MAC_FILTER"));
	EXPECT_EQ(mac0, chain_rules("NEW_MAC_FILTER"));
	ASSERT_EQ(0, harness::call_filter("mac_filter_deal",
					  R"({"action":"set_mode","mode":1})").status);
	const auto mac1 = expected_rules("NEW_MAC_FILTER", mac_mode1);
	EXPECT_TRUE(chain_becomes(mac1, "NEW_MAC_FILTER"));
	EXPECT_EQ(mac1, chain_rules("NEW_MAC_FILTER"));
	ASSERT_EQ(0, harness::call_filter("mac_filter_deal",
					  R"({"action":"add","mac_array":[{"mac":"02:00:00:00:00:0a","name":"a"}]})")
			     .status);
	EXPECT_TRUE(harness::wait_until(
		[] { return harness::ipset_members(MAC_SET) == std::vector<std::string>{ "02:00:00:00:00:0A" }; },
		10000));
	EXPECT_TRUE(harness::daemon_running());

	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_TRUE(chain_rules("NEW_MAC_FILTER").empty());
	EXPECT_EQ(0, calls_of("ipset destroy mac_filter_mac_list").at(0).status);
	EXPECT_FALSE(harness::kernel_set_exists(MAC_SET));
}

TEST_F(Lifecycle, StartWithLeftoverSetsRefillsThemFromTheLists)
{
	/* an unclean stop left both sets behind, with stale content */
	ASSERT_EQ(0, harness::sh("ipset create mac_filter_mac_list hash:mac maxelem 65536 && "
				 "ipset add mac_filter_mac_list 00:11:22:33:44:55 && "
				 "ipset create domain_filter_dns_list hash:dns maxelem 65536 && "
				 "ipset add domain_filter_dns_list stale.example.com")
			     .status);
	start();

	/* the creates fail and are ignored; the first rebuilds empty the sets */
	const std::string create = "ipset create mac_filter_mac_list hash:mac maxelem 65536";
	ASSERT_TRUE(harness::wait_until([&] { return !calls_of(create).empty(); }, 10000));
	EXPECT_EQ(1, calls_of(create).back().status);
	EXPECT_TRUE(harness::wait_until(
		[] {
			return harness::ipset_members(MAC_SET).empty() &&
			       harness::ipset_members(DNS_SET).empty();
		},
		10000));
	EXPECT_TRUE(harness::ipset_exists(MAC_SET));
	EXPECT_TRUE(harness::ipset_exists(DNS_SET));
	expect_mode0_chains();
	EXPECT_TRUE(harness::daemon_running());
}

/* A run that crashed left its IP rules: the first time check of the next
 * run writes the chain, even with no rule to put there. */
TEST_F(Lifecycle, StartAfterACrashEmptiesTheLeftIpChain)
{
	ASSERT_EQ(0, harness::sh("iptables -w -A NEW_IP_FILTER -s 10.9.9.9/32 -j DROP").status);
	ASSERT_EQ(1u, chain_rules("NEW_IP_FILTER").size());
	start();
	EXPECT_TRUE(harness::wait_until([] { return chain_rules("NEW_IP_FILTER").empty(); }, 10000))
		<< chain_rules("NEW_IP_FILTER")[0];
}

TEST_F(Lifecycle, SecondRunAfterACleanStopComesUpTheSame)
{
	start();
	ASSERT_EQ(0, harness::daemon_stop());
	auto before = harness::ipset_log().size();

	ASSERT_TRUE(harness::daemon_start({ .wrapper = {}, .append_output = true }));
	ASSERT_TRUE(harness::wait_for_object("domain_filter"));
	ASSERT_TRUE(harness::wait_until(
		[] { return harness::ipset_exists(MAC_SET) && harness::ipset_exists(DNS_SET); },
		10000));
	auto log = harness::ipset_log();
	ASSERT_GT(log.size(), before);
	for (size_t i = before; i < log.size(); i++) {
		if (log[i].cmdline.rfind("ipset create ", 0) == 0) {
			EXPECT_EQ(0, log[i].status) << log[i].cmdline;
		}
	}
	expect_mode0_chains();
	EXPECT_EQ(0, harness::daemon_stop());
}

/* The daemon's children that run its own code (a save), not a tool: their
 * command name is the daemon's. */
std::vector<pid_t> save_children()
{
	std::vector<pid_t> found;
	pid_t daemon = harness::daemon_pid();
	/* a load child has the daemon's name until it runs its tool */
	const std::string comm = "filter_save\n";
	DIR *proc = opendir("/proc");
	while (proc && daemon) {
		struct dirent *e = readdir(proc);
		if (!e)
			break;
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::string dir = std::string("/proc/") + e->d_name;
		std::string stat = harness::read_file(dir + "/stat");
		size_t close = stat.rfind(')');
		int ppid = 0;
		char state;
		if (close != std::string::npos &&
				sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
				ppid == daemon && harness::read_file(dir + "/comm") == comm)
			found.push_back(atoi(e->d_name));
	}
	if (proc)
		closedir(proc);
	return found;
}

/* A save stalled as on a slow flash (its child stopped): calls are answered
 * meanwhile, a change made then is written after it, and the package is
 * whole at the end. */
/* A full domain list, then changes until a save child is caught writing
 * and frozen (one that ended before the signal is let go, and the next
 * caught): its pid, 0 when none was caught; `added` names were added. */
pid_t freeze_a_save(size_t n, size_t &added)
{
	std::string pkg = "config save 'param'\n\toption mode '0'\n";
	for (size_t i = 0; i < n; i++)
		pkg += "config dns_zone\n\toption dns '" + harness::numbered_text(i, 16) + "'\n";
	if (!harness::uci_write("domain_filter", pkg) || !harness::daemon_start() ||
			!harness::wait_for_object("domain_filter", 20000))
		return 0;
	harness::settle_after_calls(false);

	added = 0;
	for (int round = 0; round < 5; round++, added++) {
		std::string add = R"({"action":"add","dns_array":[{"dns":"first)" +
			std::to_string(round) + R"(.example"}]})";
		if (harness::call_filter("domain_filter_deal", add.c_str()).status != 0)
			return 0;
		std::vector<pid_t> saves;
		if (!harness::wait_until([&] { return (saves = save_children()).size() == 1; },
				10000, 1))
			return 0;
		if (kill(saves[0], SIGSTOP) != 0)
			continue;
		std::string state;
		harness::wait_until([&] {
			std::string stat = harness::read_file("/proc/" + std::to_string(saves[0]) +
				"/stat");
			size_t close = stat.rfind(") ");
			state = close == std::string::npos ? "" : stat.substr(close + 2, 1);
			return state == "T" || state == "Z" || state.empty();
		}, 2000, 1);
		if (state == "T") {
			added++;
			return saves[0];
		}
		harness::wait_until([] { return save_children().empty(); }, 10000);
	}
	return 0;
}

TEST_F(Lifecycle, StalledSaveHoldsNoCallAndLosesNoChange)
{
	const size_t n = 65536;
	size_t added = 0;
	pid_t stopped = freeze_a_save(n, added);
	ASSERT_NE(0, stopped) << "no save caught running";

	/* the loop answers: a read, and a change the stopped save cannot carry */
	auto got = harness::call_filter("domain_filter_deal",
		R"({"action":"get","start":0,"count":1})", 2000);
	EXPECT_EQ(0, got.status);
	const char *add_second = R"({"action":"add","dns_array":[{"dns":"second.example"}]})";
	EXPECT_EQ(0, harness::call_filter("domain_filter_deal", add_second, 2000).status);
	auto again = harness::call_filter("mac_filter_deal", R"({"action":"get"})", 2000);
	EXPECT_EQ(0, again.status);
	EXPECT_EQ(1u, save_children().size()) << "one writer of the package at a time";

	ASSERT_EQ(0, kill(stopped, SIGCONT));
	EXPECT_TRUE(harness::wait_until([] {
		return harness::uci_read("domain_filter").find("'second.example'") != std::string::npos;
	}, 10000)) << "the change made during the save is written after it";
	std::string text = harness::uci_read("domain_filter");
	EXPECT_EQ(n + added + 1, (size_t)harness::count_containing(harness::split_lines(text),
		"\toption dns '")) << "every name, once";
	EXPECT_NE(std::string::npos, text.find("'first0.example'"));
	EXPECT_EQ(0, harness::daemon_stop());
}

/* A save still writing when the daemon is stopped is given its time, then
 * killed: the stop writes the list itself, and the killed writer's
 * temporary file does not stay beside the package. */
TEST_F(Lifecycle, ASaveKilledAtTheStopLeavesNoTemporaryFile)
{
	const size_t n = 65536;
	size_t added = 0;
	pid_t stopped = freeze_a_save(n, added);
	ASSERT_NE(0, stopped) << "no save caught running";
	auto temporaries = [] {
		std::vector<std::string> found;
		DIR *d = opendir(harness::config_dir);
		while (d) {
			struct dirent *e = readdir(d);
			if (!e)
				break;
			if (strstr(e->d_name, ".uci-"))
				found.push_back(e->d_name);
		}
		if (d)
			closedir(d);
		return found;
	};
	/* caught before it made its file: let it run until it has one */
	if (temporaries().empty()) {
		ASSERT_EQ(0, kill(stopped, SIGCONT));
		harness::wait_until([&] { return !temporaries().empty(); }, 10000, 1);
		ASSERT_EQ(0, kill(stopped, SIGSTOP));
	}
	ASSERT_FALSE(temporaries().empty()) << "the frozen save holds its temporary file";

	EXPECT_EQ(0, harness::daemon_stop(20000));
	/* the daemon has exited: everything of its stop is done */
	EXPECT_EQ(std::vector<std::string>{}, temporaries());
	std::string text = harness::uci_read("domain_filter");
	EXPECT_EQ(n + added, (size_t)harness::count_containing(harness::split_lines(text),
		"\toption dns '")) << "the stop wrote every name";
}

} // namespace
