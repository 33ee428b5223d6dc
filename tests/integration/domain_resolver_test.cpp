/* The domain filter on a kernel without hash:dns: the daemon reads the DNS
 * answers the router passes to its LAN from a netfilter queue and puts the
 * addresses of listed names into the kernel's own hash:ip sets, which
 * DOMAIN_FILTER in iptables and ip6tables matches real packets against. A
 * client namespace looks names up through the router's real dnsmasq (or a
 * server beyond it) and connects to servers behind it (harness.h, "the DNS
 * lab"). */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "harness.h"
#include "netlink_sets.h"

namespace {

using names = std::vector<std::string>;

const char SET4[] = "domain_filter_dns_ip4";
const char SET6[] = "domain_filter_dns_ip6";
const char JOURNAL[] = "/tmp/.domain_filter/learned";
const char RESOLVER_LINE[] = "names matched by the addresses in the DNS answers";
const char KERNEL_LINE[] = "names matched by the kernel's hash:dns set";
const char READING[] = R"({"match":"resolver","queue":"reading")";

const harness::lab_name listed = { "listed.example", "203.0.113.10", "2001:db8:3::10" };
const harness::lab_name other = { "other.example", "203.0.113.11", "2001:db8:3::11" };
const harness::lab_name late = { "late.example", "203.0.113.12", "2001:db8:3::12" };
/* answered as a CNAME of a name under no listed name */
const harness::lab_name alias = { "www.viacname.example", "203.0.113.13", "2001:db8:3::13",
				  "cdn.elsewhere.example" };

/* the chain of both families for the mode, as the tools print it back */
std::vector<std::string> expected_chain(int mode)
{
	std::vector<std::string> all;
	for (auto [tool, set, family] : { std::tuple{ "iptables", SET4, harness::ip4 },
					  std::tuple{ "ip6tables", SET6, harness::ip6 } }) {
		std::vector<std::string> rules;
		std::string head = std::string(tool) + " -A DOMAIN_FILTER ";
		if (mode == 1)
			rules.push_back(head + "-m conntrack --ctstate RELATED,ESTABLISHED -j RETURN");
		rules.push_back(head + "-m set --match-set " + set + " dst -j " +
				(mode == 1 ? "RETURN" : "DROP"));
		if (mode == 1)
			rules.push_back(head + "-j DROP");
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

/* Waits until the chain of both families is the mode's: it is written by
 * a queued load. */
bool chain_becomes(int mode)
{
	auto want = expected_chain(mode);
	return harness::wait_until([&] { return chain_now() == want; }, 10000, 50);
}

/* the queue rules of the mangle table, both families */
std::string queue_rules()
{
	return harness::sh("iptables -t mangle -S DOMAIN_FILTER_DNS; "
			   "ip6tables -t mangle -S DOMAIN_FILTER_DNS | sed 's/^/6 /'")
		.out;
}

const char QUEUE_RULES[] = "-N DOMAIN_FILTER_DNS\n"
			   "-A DOMAIN_FILTER_DNS -p udp -m udp --sport 53 -j NFQUEUE --queue-num 5300 "
			   "--queue-bypass\n"
			   "-A DOMAIN_FILTER_DNS -p tcp -m tcp --sport 53 -j NFQUEUE --queue-num 5300 "
			   "--queue-bypass\n"
			   "6 -N DOMAIN_FILTER_DNS\n"
			   "6 -A DOMAIN_FILTER_DNS -p udp -m udp --sport 53 -j NFQUEUE --queue-num 5300 "
			   "--queue-bypass\n"
			   "6 -A DOMAIN_FILTER_DNS -p tcp -m tcp --sport 53 -j NFQUEUE --queue-num 5300 "
			   "--queue-bypass\n";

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

int add(const std::string &name)
{
	return change("add", "dns_array", { "\"" + name + "\"" });
}

int del(const std::string &name)
{
	return change("del", "del_array", { "\"" + name + "\"" });
}

std::string match_reply()
{
	return harness::call_filter("domain_filter_deal", R"({"action":"get_match"})").reply;
}

bool reading()
{
	return harness::wait_until([] { return match_reply().rfind(READING, 0) == 0; }, 8000, 50);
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

/* Until reach() says `want` (a change the reader makes on its thread). */
bool reaches(const harness::lab_name &n, const char *want)
{
	return harness::wait_until([&] { return !strcmp(reach(n), want); }, 5000, 50);
}

bool in_sets(const harness::lab_name &n)
{
	auto m4 = harness::kernel_set_members(SET4), m6 = harness::kernel_set_members(SET6);
	return std::count(m4.begin(), m4.end(), n.v4) && std::count(m6.begin(), m6.end(), n.v6);
}

struct ResolverWay : ::testing::Test {
	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(harness::ipset_set_hash_dns(false));
		ASSERT_TRUE(harness::dns_lab_start({ listed, other, late, alias }));
	}

	void TearDown() override
	{
		harness::daemon_stop();
		harness::dns_lab_stop();
	}

	static void start(int mode = 0, const std::string &extra = "")
	{
		ASSERT_TRUE(harness::uci_write("domain_filter",
			"config save 'param'\n\toption mode '" + std::to_string(mode) + "'\n" + extra));
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object()) << harness::daemon_stderr();
		ASSERT_TRUE(reading()) << match_reply() << harness::daemon_stderr();
	}
};

TEST_F(ResolverWay, AutoPicksItOnThisKernelAndTheStopTakesItAway)
{
	start();
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), RESOLVER_LINE));
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "match 'auto'"));
	EXPECT_TRUE(harness::wait_until([] {
		return harness::kernel_set_exists(SET4) && harness::kernel_set_exists(SET6);
	}, 10000));
	EXPECT_TRUE(harness::kernel_set_exists(SET4));
	EXPECT_TRUE(harness::kernel_set_exists(SET6));
	EXPECT_FALSE(harness::ipset_exists("domain_filter_dns_list"));
	EXPECT_TRUE(chain_becomes(0)) << testing::PrintToString(chain_now());
	EXPECT_TRUE(harness::wait_until([] { return queue_rules() == QUEUE_RULES; }, 10000));
	EXPECT_EQ(QUEUE_RULES, queue_rules());
	EXPECT_EQ(R"({"mode":0,"dns_list":[]})",
		  harness::call_filter("domain_filter_deal", R"({"action":"get"})").reply);
	EXPECT_TRUE(harness::lab_dnsmasq_running());
	EXPECT_EQ(0, harness::lab_dnsmasq_restarts());

	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_FALSE(harness::kernel_set_exists(SET4));
	EXPECT_FALSE(harness::kernel_set_exists(SET6));
	EXPECT_TRUE(chain_now().empty());
	EXPECT_EQ("-N DOMAIN_FILTER_DNS\n6 -N DOMAIN_FILTER_DNS\n", queue_rules());
	EXPECT_NE(0, access(JOURNAL, F_OK));
	/* nothing reads the queue now, and answers pass */
	EXPECT_EQ(names{ listed.v4 }, harness::lab_lookup(listed.name.c_str()));
}

/* Both modes, both families of addresses; a subdomain of a listed name. */
TEST_F(ResolverWay, ModesMatchTheAddressesOfListedNamesOnly)
{
	static const struct {
		int mode;
		const char *listed, *unlisted;
	} rows[] = { { 0, "dropped", "passes" }, { 1, "passes", "dropped" } };
	for (const auto &r : rows) {
		SCOPED_TRACE(r.mode);
		start(r.mode);
		ASSERT_EQ(0, add(listed.name));
		EXPECT_TRUE(chain_becomes(r.mode)) << testing::PrintToString(chain_now());
		EXPECT_STREQ(r.mode == 1 ? "dropped" : "passes", reach(listed)) << "not looked up yet";
		look_up(listed);
		look_up(other);
		EXPECT_EQ(names{ listed.v4 }, harness::kernel_set_members(SET4));
		EXPECT_EQ(names{ listed.v6 }, harness::kernel_set_members(SET6));
		EXPECT_STREQ(r.listed, reach(listed));
		EXPECT_STREQ(r.unlisted, reach(other));
		EXPECT_EQ(names{ listed.v4 },
			  harness::lab_lookup(("www." + listed.name).c_str()));
		ASSERT_EQ(0, harness::daemon_stop()) << harness::daemon_stderr();
	}
}

TEST_F(ResolverWay, AnAddedNameMatchesAtItsNextLookupADeletedOneAtOnce)
{
	start(0);
	ASSERT_EQ(0, change("add", "dns_array", { "\"listed.example\"", "\"other.example\"" }));
	look_up(listed);
	look_up(other);
	ASSERT_STREQ("dropped", reach(listed));
	ASSERT_STREQ("dropped", reach(other));

	/* the other name's addresses stay matched without a new lookup */
	ASSERT_EQ(0, del(listed.name));
	EXPECT_TRUE(reaches(listed, "passes"));
	EXPECT_STREQ("dropped", reach(other));
	EXPECT_EQ(names{ other.v4 }, harness::kernel_set_members(SET4));
	look_up(listed);
	EXPECT_STREQ("passes", reach(listed)) << "no longer learned";

	ASSERT_EQ(0, add(late.name));
	EXPECT_STREQ("passes", reach(late)) << "before its lookup";
	look_up(late);
	EXPECT_STREQ("dropped", reach(late));

	/* a mode change keeps what was learned; a clean forgets it */
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})"));
	EXPECT_TRUE(chain_becomes(1)) << testing::PrintToString(chain_now());
	EXPECT_STREQ("passes", reach(late));
	EXPECT_STREQ("passes", reach(other));
	EXPECT_STREQ("dropped", reach(listed));
	ASSERT_EQ(0, deal(R"({"action":"clean"})"));
	EXPECT_TRUE(harness::wait_until(
		[] { return harness::kernel_set_members(SET4).empty() &&
			    harness::kernel_set_members(SET6).empty(); }, 5000));
	EXPECT_STREQ("dropped", reach(other));
	EXPECT_EQ(0, harness::lab_dnsmasq_restarts());
}

/* An address two listed names claim stays while either is listed. */
TEST_F(ResolverWay, AnAddressLeavesWithItsLastListedName)
{
	start(0);
	ASSERT_EQ(0, change("add", "dns_array", { "\"listed.example\"", "\"www.listed.example\"" }));
	EXPECT_EQ(names{ listed.v4 }, harness::lab_lookup("www.listed.example"));
	ASSERT_TRUE(in_sets({ "", listed.v4, "" }) || !harness::kernel_set_members(SET4).empty());
	ASSERT_EQ(0, del("www.listed.example"));
	harness::sleep_ms(200); /* what a wrong delete would have done by now */
	EXPECT_EQ(names{ listed.v4 }, harness::kernel_set_members(SET4));
	ASSERT_EQ(0, del(listed.name));
	EXPECT_TRUE(harness::wait_until([] { return harness::kernel_set_members(SET4).empty(); },
					5000));
}

TEST_F(ResolverWay, ANameReachedThroughACnameChainIsMatched)
{
	start(0);
	ASSERT_EQ(0, add("viacname.example"));
	look_up(alias);
	EXPECT_STREQ("dropped", reach(alias));
	EXPECT_TRUE(in_sets(alias));
	ASSERT_EQ(0, del("viacname.example"));
	EXPECT_TRUE(reaches(alias, "passes"));

	/* the name the chain ends in, listed itself */
	ASSERT_EQ(0, add("elsewhere.example"));
	look_up(alias);
	EXPECT_STREQ("dropped", reach(alias));
}

/* dnsmasq answers from its cache after the first lookup: such an answer
 * puts the address back as a forwarded one does, with the time its TTL
 * gives. */
TEST_F(ResolverWay, AnAnswerFromTheResolversCacheRefreshesTheAddress)
{
	start(0);
	ASSERT_EQ(0, add(listed.name));
	look_up(listed);
	long t = harness::kernel_set_timeout(SET4, listed.v4.c_str());
	/* TTL 300 and the margin of 900 */
	EXPECT_GT(t, 1100);
	EXPECT_LE(t, 1200);

	ASSERT_EQ(0, harness::sh(std::string("/usr/sbin/ipset del ") + SET4 + " " + listed.v4 +
				 " && /usr/sbin/ipset del " + SET6 + " " + listed.v6).status);
	ASSERT_STREQ("passes", reach(listed));
	look_up(listed);
	EXPECT_TRUE(in_sets(listed));
	EXPECT_STREQ("dropped", reach(listed));
	auto log = harness::read_file(harness::lab_dnsmasq_log);
	EXPECT_NE(std::string::npos, log.find("cached " + listed.name)) << log;
	EXPECT_GT(harness::kernel_set_timeout(SET4, listed.v4.c_str()), 1000);
}

/* A device that asks a DNS server outside the router: its answers pass the
 * router too, over UDP and TCP, in either family. */
TEST_F(ResolverWay, AnswersFromAServerOutsideAreReadToo)
{
	start(0);
	ASSERT_EQ(0, change("add", "dns_array", { "\"listed.example\"", "\"other.example\"" }));
	static const struct {
		const char *server;
		bool tcp;
		const harness::lab_name *n;
	} rows[] = {
		{ harness::lab_upstream4, false, &listed },
		{ harness::lab_upstream6, true, &other },
		{ harness::lab_router6, false, &late },
	};
	ASSERT_EQ(0, add(late.name));
	for (const auto &r : rows) {
		SCOPED_TRACE(r.server);
		EXPECT_EQ(names{ r.n->v4 },
			  harness::lab_lookup_at(r.server, r.n->name.c_str(), "A", r.tcp));
		EXPECT_EQ(names{ r.n->v6 },
			  harness::lab_lookup_at(r.server, r.n->name.c_str(), "AAAA", r.tcp));
		EXPECT_STREQ("dropped", reach(*r.n));
	}
}

TEST_F(ResolverWay, AKilledDaemonLeavesDnsWorkingAndItsRespawnKnowsTheSets)
{
	start(0);
	ASSERT_EQ(0, change("add", "dns_array", { "\"listed.example\"", "\"other.example\"" }));
	look_up(listed);
	look_up(other);
	ASSERT_STREQ("dropped", reach(listed));
	pid_t pid = harness::daemon_pid();
	ASSERT_EQ(0, kill(pid, SIGKILL));
	ASSERT_TRUE(harness::wait_until([] { return !harness::daemon_running(); }, 5000));

	/* the queue is passed by */
	EXPECT_EQ(names{ late.v4 }, harness::lab_lookup(late.name.c_str()));
	EXPECT_STREQ("dropped", reach(listed));

	harness::daemon_options again;
	again.append_output = true;
	ASSERT_TRUE(harness::daemon_start(again));
	ASSERT_TRUE(harness::wait_for_object());
	ASSERT_TRUE(reading()) << match_reply();
	EXPECT_STREQ("dropped", reach(listed)) << "devices hold the answer: no new lookup";
	EXPECT_STREQ("dropped", reach(other));
	/* what the run before learned is known: a delete takes exactly it */
	ASSERT_EQ(0, del(listed.name));
	EXPECT_TRUE(reaches(listed, "passes"));
	EXPECT_STREQ("dropped", reach(other));
}

/* A name taken out of the package while no daemon ran: the respawn takes
 * its addresses out of the sets, and keeps the others'. */
TEST_F(ResolverWay, ARespawnDropsTheAddressesOfNamesThatLeftMeanwhile)
{
	start(0);
	ASSERT_EQ(0, change("add", "dns_array", { "\"listed.example\"", "\"other.example\"" }));
	look_up(listed);
	look_up(other);
	ASSERT_TRUE(in_sets(listed) && in_sets(other));
	ASSERT_TRUE(harness::wait_until(
		[] { return harness::uci_read("domain_filter").find("other.example") !=
			    std::string::npos; }, 5000));
	ASSERT_EQ(0, kill(harness::daemon_pid(), SIGKILL));
	ASSERT_TRUE(harness::wait_until([] { return !harness::daemon_running(); }, 5000));
	ASSERT_TRUE(harness::uci_write("domain_filter", "config save 'param'\n\toption mode '0'\n"
							"config dns_zone\n\toption dns 'other.example'\n"));
	harness::daemon_options again;
	again.append_output = true;
	ASSERT_TRUE(harness::daemon_start(again));
	ASSERT_TRUE(harness::wait_for_object());
	ASSERT_TRUE(reading()) << match_reply();
	EXPECT_TRUE(harness::wait_until([] { return !in_sets(listed); }, 5000));
	EXPECT_TRUE(in_sets(other));
	EXPECT_STREQ("passes", reach(listed));
	EXPECT_STREQ("dropped", reach(other));
}

TEST_F(ResolverWay, BadNamesAndHostileAnswersNeverBreakDns)
{
	start(0);
	pid_t dnsmasq = harness::lab_dnsmasq_pid();
	ASSERT_EQ(0, change("add", "dns_array",
			    { R"("listed.example")", R"("a b")", R"("-exist")", R"("x/y")", R"("#")",
			      R"("c\nipset=/other.example/domain_filter_dns_ip4")", R"("q\"q")",
			      R"("..")", R"("server=/other.example/127.0.0.1")",
			      "\"" + std::string(300, 'a') + "\"" }));
	/* header: id, flags (a response), counts; then a question */
	auto header = [](uint16_t qd, uint16_t an) {
		std::string h = { 0x12, 0x34, (char)0x81, (char)0x80, 0, (char)qd, 0, (char)an, 0, 0, 0, 0 };
		return h;
	};
	const std::string q = std::string("\x06listed\x07" "example\x00\x00\x01\x00\x01", 20);
	const std::string hostile[] = {
		/* a compression pointer to itself */
		header(1, 1) + q + std::string("\xc0\x20\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04", 16),
		/* a pointer past the end */
		header(1, 1) + q + std::string("\xc0\xff\x00\x01", 4),
		/* a label of 64 */
		header(1, 0) + "\x40" + std::string(64, 'a') + std::string("\x00\x00\x01\x00\x01", 5),
		/* more records than bytes */
		header(1, 0xff) + q,
		/* an A record of 5 bytes */
		header(1, 1) + q + std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x05\x01\x02\x03\x04\x05", 17),
		/* cut in the header */
		std::string("\x12\x34\x81", 3),
	};
	for (const auto &h : hostile)
		for (const char *from : { "203.0.113.10", "2001:db8:3::10" })
			ASSERT_TRUE(harness::lab_send_udp(from, h));
	EXPECT_TRUE(harness::wait_until(
		[] { return match_reply().find("\"malformed\":10") != std::string::npos ||
			    match_reply().find("\"malformed\":12") != std::string::npos; }, 5000))
		<< match_reply();
	EXPECT_TRUE(harness::wait_until([] {
		return harness::count_containing(harness::daemon_log(), "malformed DNS answer") >= 1;
	}, 10000));
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "malformed DNS answer"));
	EXPECT_TRUE(harness::daemon_running());
	look_up(listed);
	look_up(other);
	EXPECT_STREQ("dropped", reach(listed));
	EXPECT_STREQ("passes", reach(other));
	EXPECT_EQ(dnsmasq, harness::lab_dnsmasq_pid());
	EXPECT_EQ(0, harness::lab_dnsmasq_restarts());
}

/* What an older version left for dnsmasq goes once, with one restart; its
 * options are told to be ignored. */
TEST_F(ResolverWay, AnOldDnsmasqFileIsRemovedOnceWithOneRestart)
{
	std::string old = std::string(harness::lab_dnsmasq_dir) + "/domain_filter.conf";
	std::string other_dir = "/tmp/dnsmasq.cfg01411c.d";
	ASSERT_EQ(0, harness::sh("mkdir -p " + other_dir).status);
	const char text[] = "# The domain filter's list, written by domain_filter: every change "
			    "is overwritten.\nipset=/listed.example/domain_filter_dns_ip4\n";
	ASSERT_TRUE(harness::write_file(old, text));
	ASSERT_TRUE(harness::write_file(other_dir + "/domain_filter.conf", text));
	ASSERT_TRUE(harness::write_file(other_dir + "/mine.conf", "# someone else's\n"));
	start(0, std::string("\toption dnsmasq_restart '") + harness::lab_restart_command + "'\n");
	EXPECT_TRUE(harness::wait_until([] { return harness::lab_dnsmasq_restarts() == 1; }, 10000));
	EXPECT_TRUE(harness::wait_until([&] {
		return access(old.c_str(), F_OK) != 0 &&
		       access((other_dir + "/domain_filter.conf").c_str(), F_OK) != 0 &&
		       harness::count_containing(harness::daemon_log(), "are ignored") >= 1;
	}, 10000));
	EXPECT_NE(0, access(old.c_str(), F_OK));
	EXPECT_NE(0, access((other_dir + "/domain_filter.conf").c_str(), F_OK));
	EXPECT_EQ(0, access((other_dir + "/mine.conf").c_str(), F_OK));
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "are ignored"));

	ASSERT_EQ(0, harness::daemon_stop());
	ASSERT_TRUE(harness::wait_until([] { return harness::lab_dnsmasq_running(); }, 5000));
	start(0, std::string("\toption dnsmasq_restart '") + harness::lab_restart_command + "'\n");
	harness::sleep_ms(300);
	EXPECT_EQ(1, harness::lab_dnsmasq_restarts());
	EXPECT_TRUE(harness::lab_dnsmasq_running());
}

/* Another program holds the queue: said in get_match and the log, the
 * chain as the mode gives an empty set, DNS untouched. */
TEST_F(ResolverWay, WithoutTheQueueTheChainIsAsForAnEmptySet)
{
	int ready[2];
	ASSERT_EQ(0, pipe(ready));
	pid_t holder = fork();
	if (holder == 0) {
		nfq_nl q = {};
		char ok = nfq_nl_open(q, 5300, 16) == 0 ? 'y' : 'n';
		(void)!write(ready[1], &ok, 1);
		pause();
		_exit(0);
	}
	char ok = 0;
	ASSERT_EQ(1, read(ready[0], &ok, 1));
	ASSERT_EQ('y', ok);
	ASSERT_TRUE(harness::uci_write("domain_filter", "config save 'param'\n\toption mode '1'\n"));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	EXPECT_TRUE(harness::wait_until([] { return match_reply().rfind(
		R"({"match":"resolver","queue":"queue busy")", 0) == 0; }, 5000)) << match_reply();
	EXPECT_TRUE(harness::wait_until([] {
		return harness::count_containing(harness::daemon_log(), "cannot read DNS answers") >= 1;
	}, 10000));
	EXPECT_EQ(1, harness::count_containing(harness::daemon_log(), "cannot read DNS answers"));
	ASSERT_EQ(0, add(listed.name));
	EXPECT_TRUE(harness::loads_settled());
	EXPECT_TRUE(chain_becomes(1)) << testing::PrintToString(chain_now());
	EXPECT_EQ("-N DOMAIN_FILTER_DNS\n6 -N DOMAIN_FILTER_DNS\n", queue_rules());
	look_up(listed);
	EXPECT_STREQ("dropped", reach(listed));
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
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
		/* the way is logged once the kernel has answered the probe */
		const char *chosen = r.resolver ? RESOLVER_LINE : KERNEL_LINE;
		EXPECT_TRUE(harness::wait_until([&] {
			return harness::count_containing(harness::daemon_log(), chosen) >= 1;
		}, 10000)) << harness::daemon_stderr();
		auto log = harness::daemon_log();
		EXPECT_EQ(r.resolver ? 1 : 0, harness::count_containing(log, RESOLVER_LINE));
		EXPECT_EQ(r.resolver ? 0 : 1, harness::count_containing(log, KERNEL_LINE));
		/* forced onto a kernel without the type, its create fails */
		const bool kernel_set = !r.resolver && r.hash_dns;
		EXPECT_TRUE(harness::wait_until([&] {
			return harness::kernel_set_exists(SET4) == r.resolver &&
			       harness::ipset_exists("domain_filter_dns_list") == kernel_set;
		}, 10000));
		EXPECT_EQ(r.resolver, harness::kernel_set_exists(SET4));
		EXPECT_EQ(kernel_set, harness::ipset_exists("domain_filter_dns_list"));
		if (r.resolver)
			EXPECT_TRUE(reading()) << match_reply();
		else
			EXPECT_EQ(R"({"match":"kernel","dns_guard":0})", match_reply());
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

/* A resolver run that died, then a start in the kernel way: its rules and
 * sets go. */
TEST(DomainWay, TheKernelWayClearsWhatADeadResolverRunLeft)
{
	ASSERT_TRUE(harness::reset());
	ASSERT_TRUE(harness::ipset_set_hash_dns(false));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	ASSERT_TRUE(reading()) << match_reply();
	ASSERT_EQ(0, kill(harness::daemon_pid(), SIGKILL));
	ASSERT_TRUE(harness::wait_until([] { return !harness::daemon_running(); }, 5000));
	ASSERT_EQ(QUEUE_RULES, queue_rules());

	ASSERT_TRUE(harness::ipset_set_hash_dns(true));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	EXPECT_TRUE(harness::wait_until([] { return !harness::kernel_set_exists(SET4) &&
						    !harness::kernel_set_exists(SET6); }, 10000));
	EXPECT_TRUE(harness::wait_until([] {
		return queue_rules() == "-N DOMAIN_FILTER_DNS\n6 -N DOMAIN_FILTER_DNS\n" &&
		       harness::chain_rules("DOMAIN_FILTER", harness::ip6).empty() &&
		       access(JOURNAL, F_OK) != 0;
	}, 10000));
	EXPECT_EQ("-N DOMAIN_FILTER_DNS\n6 -N DOMAIN_FILTER_DNS\n", queue_rules());
	EXPECT_TRUE(harness::chain_rules("DOMAIN_FILTER", harness::ip6).empty());
	EXPECT_NE(0, access(JOURNAL, F_OK));
	EXPECT_EQ(0, harness::daemon_stop());
}

} // namespace
