/* The daemon's hand-off to the kernel, in the sandbox: a load that runs for
 * twenty seconds holds up no call and no stop; sets longer than their
 * maxelem still follow their list; a full /tmp stops no load; a save that
 * could not be written (a full or read-only /etc/config) comes back by
 * itself once there is room again. */
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "ip_rules.h"

namespace {

using strings = std::vector<std::string>;

const char DNS_SET[] = "domain_filter_dns_list";
const char MAC_SET[] = "mac_filter_mac_list";

harness::call_result dns(const std::string &json)
{
	return harness::call_filter("domain_filter_deal", json.c_str(), 10000);
}

harness::call_result mac(const std::string &json)
{
	return harness::call_filter("mac_filter_deal", json.c_str(), 10000);
}

/* how long a call took to answer, with its status */
struct timed {
	int status;
	long long ms;
};

timed timed_call(const char *method, const std::string &json)
{
	long long t0 = harness::now_ms();
	int status = harness::call_filter(method, json.c_str(), 10000).status;
	return { status, harness::now_ms() - t0 };
}

bool contains(const strings &v, const std::string &s)
{
	return std::find(v.begin(), v.end(), s) != v.end();
}

int log_lines_with(const std::string &needle)
{
	return harness::count_containing(harness::daemon_log(), needle);
}

struct KernelLoads : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override
	{
		harness::ipset_set_slow(0);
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

/* A restore that takes twenty seconds: every call answers at once, a mode
 * change and a clean reach the kernel at once, and a stop ends the daemon
 * within procd's patience with the chains flushed and the sets gone. */
TEST_F(KernelLoads, ASlowLoadHoldsUpNoCallAndNoStop)
{
	start();
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"a.example"}]})").status);
	ASSERT_TRUE(harness::wait_until(
		[] { return harness::ipset_members(DNS_SET) == strings{ "a.example" }; }, 5000));
	ASSERT_TRUE(harness::ipset_set_slow(20));
	harness::settle_after_calls(false);

	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"b.example"}]})").status);
	ASSERT_EQ(0, mac(R"({"action":"add","mac_array":[{"mac":"02:00:00:00:00:01","name":"a"}]})")
			     .status);
	ASSERT_TRUE(harness::wait_until([] { return harness::daemon_children() >= 2; }, 5000));

	/* far below the load's twenty seconds: nothing waits for it */
	const long long bound = 2000;
	for (const char *method : { "domain_filter_deal", "mac_filter_deal", "ip_filter_deal" }) {
		timed t = timed_call(method, R"({"action":"get"})");
		EXPECT_EQ(0, t.status) << method;
		EXPECT_LT(t.ms, bound) << method;
	}
	timed dev = timed_call("ip_filter_dev_get", "{}");
	EXPECT_EQ(0, dev.status);
	EXPECT_LT(dev.ms, bound);

	/* the chain is its own object: the mode does not wait for the set */
	timed mode = timed_call("domain_filter_deal", R"({"action":"set_mode","mode":1})");
	EXPECT_EQ(0, mode.status);
	EXPECT_LT(mode.ms, bound);
	EXPECT_TRUE(harness::wait_until(
		[] { return harness::chain_rules("DOMAIN_FILTER").size() == 2; }, 10000));

	/* a clean kills the running refill and flushes after it */
	timed clean = timed_call("domain_filter_deal", R"({"action":"clean"})");
	EXPECT_EQ(0, clean.status);
	EXPECT_LT(clean.ms, bound);
	EXPECT_TRUE(harness::wait_until([] { return harness::ipset_members(DNS_SET).empty(); },
		10000));
	harness::sleep_ms(1500);
	EXPECT_TRUE(harness::ipset_members(DNS_SET).empty()) << "no older load lands after";

	/* the MAC refill still sleeps: the stop kills it */
	ASSERT_GE(harness::daemon_children(), 1);
	long long t0 = harness::now_ms();
	EXPECT_EQ(0, harness::daemon_stop(10000)) << harness::daemon_stderr();
	EXPECT_LT(harness::now_ms() - t0, 5000);
	harness::ipset_set_slow(0);
	for (const char *set : { DNS_SET, MAC_SET, "domain_filter_dns_list_tmp",
		     "mac_filter_mac_list_tmp" }) {
		EXPECT_FALSE(harness::ipset_exists(set)) << set;
		EXPECT_FALSE(harness::kernel_set_exists(set)) << set;
	}
	EXPECT_TRUE(harness::chain_rules("DOMAIN_FILTER").empty());
	EXPECT_TRUE(harness::chain_rules("NEW_MAC_FILTER").empty());
	EXPECT_TRUE(harness::chain_rules("NEW_MAC_FILTER", harness::ip6).empty());
	/* the domain list was answered before the stop: it is saved */
	EXPECT_NE(std::string::npos, harness::uci_read("mac_filter").find("02:00:00:00:00:01"));
}

/* Lists longer than their set: the set takes the first entries of the
 * list that fit, the rest is logged once per refill, and later changes
 * still reach the set (the swap comes whatever the kernel refused). */
TEST_F(KernelLoads, ListsLongerThanTheirSetsStillFollowTheirLists)
{
	for (size_t total : { 65537u, 70000u }) {
		SCOPED_TRACE(total);
		ASSERT_TRUE(harness::reset());
		std::string dns_pkg, mac_pkg;
		dns_pkg.reserve(total * 40);
		mac_pkg.reserve(total * 60);
		for (size_t i = 0; i < total; i++) {
			dns_pkg += "config dns_zone\n\toption dns '" + harness::numbered_text(i, 16) + "'\n";
			mac_pkg += "config mac_zone\n\toption mac '" + harness::mac_text(i + 1) +
				   "'\n\toption name 'h'\n";
		}
		ASSERT_TRUE(harness::uci_write("domain_filter", dns_pkg));
		ASSERT_TRUE(harness::uci_write("mac_filter", mac_pkg));
		start();
		auto full = [] {
			return harness::ipset_members(DNS_SET).size() == 65536 &&
			       harness::ipset_members(MAC_SET).size() == 65536 &&
			       harness::loads_settled(100);
		};
		ASSERT_TRUE(harness::wait_until(full, 60000, 200)) << harness::daemon_stderr();
		std::string over = std::to_string(total - 65536) + " entries do not fit the set";
		EXPECT_EQ(1, log_lines_with("domain_filter_dns_list: " + over));
		EXPECT_EQ(1, log_lines_with("mac_filter_mac_list: " + over));

		/* newest first: added ones go in, deleted ones leave */
		std::string gone_dns = harness::numbered_text(5, 16), gone_mac = harness::mac_text(6);
		ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"newest.example"}]})").status);
		ASSERT_EQ(0, dns(R"({"action":"del","del_array":[{"dns":")" + gone_dns + "\"}]}")
				     .status);
		ASSERT_EQ(0, mac(R"({"action":"add","mac_array":[{"mac":"0a:00:00:00:00:01","name":"n"}]})")
				     .status);
		ASSERT_EQ(0, mac(R"({"action":"del","del_array":[{"mac":")" + gone_mac +
				 R"(","name":"h"}]})")
				     .status);
		auto followed = [&] {
			strings d = harness::ipset_members(DNS_SET), m = harness::ipset_members(MAC_SET);
			return d.size() == 65536 && m.size() == 65536 && contains(d, "newest.example") &&
			       !contains(d, gone_dns) && contains(m, "0A:00:00:00:00:01") &&
			       !contains(m, gone_mac) && harness::loads_settled(100);
		};
		EXPECT_TRUE(harness::wait_until(followed, 60000, 200)) << harness::daemon_stderr();
		EXPECT_FALSE(harness::ipset_exists("domain_filter_dns_list_tmp"));
		EXPECT_FALSE(harness::ipset_exists("mac_filter_mac_list_tmp"));
		EXPECT_EQ(0, harness::daemon_stop(15000));
	}
}

/* A temporary set left by a daemon killed in the middle of a refill goes
 * at the next start. */
TEST_F(KernelLoads, ATemporarySetLeftByAKilledDaemonGoesAtTheNextStart)
{
	start();
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"a.example"}]})").status);
	/* its refill has ended (tmp destroyed after the swap): none runs on
	 * beside the set made by hand below */
	ASSERT_TRUE(harness::wait_until([] {
		return harness::ipset_members(DNS_SET) == strings{ "a.example" } &&
		       !harness::ipset_exists("domain_filter_dns_list_tmp") &&
		       harness::loads_settled(100);
	}, 10000));
	ASSERT_TRUE(harness::ipset_set_slow(30));
	harness::settle_after_calls(false);
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"b.example"}]})").status);
	ASSERT_TRUE(harness::wait_until([] { return harness::daemon_children() >= 1; }, 5000));
	ASSERT_TRUE(harness::wait_until(
		[] { return harness::uci_read("domain_filter").find("b.example") != std::string::npos; },
		10000));
	/* as a refill killed halfway leaves it */
	harness::sh("ipset create domain_filter_dns_list_tmp hash:dns maxelem 65536");
	ASSERT_TRUE(harness::ipset_exists("domain_filter_dns_list_tmp"));
	kill(harness::daemon_pid(), SIGKILL);
	harness::daemon_stop();
	harness::ipset_set_slow(0);
	/* the killed daemon's children went with it */
	EXPECT_TRUE(harness::wait_until([] {
		return harness::sh("pgrep -f '^ipset -exist'").status != 0;
	}, 10000));

	start();
	EXPECT_TRUE(harness::wait_until(
		[] {
			return !harness::ipset_exists("domain_filter_dns_list_tmp") &&
			       harness::ipset_members(DNS_SET) == strings{ "b.example", "a.example" };
		},
		10000))
		<< harness::daemon_stderr();
}

/* /tmp full: the loads name no file there (their input is in memory), so
 * the chain and the set follow their lists all the same, with no failure. */
TEST_F(KernelLoads, AFullTmpStopsNoLoad)
{
	start();
	ip_it::rule first;
	first.id = 1;
	first.src_ip = "10.9.9.1";
	first.strategy = 1;
	ASSERT_EQ(0, ip_it::add(first));
	const std::string rule1 = "-A NEW_IP_FILTER -s 10.9.9.1/32 -p tcp -j DROP";
	ASSERT_TRUE(harness::wait_until(
		[&] { return harness::chain_rules("NEW_IP_FILTER") == strings{ rule1 }; }, 5000));
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"a.example"}]})").status);
	ASSERT_TRUE(harness::wait_until(
		[] { return harness::ipset_members(DNS_SET) == strings{ "a.example" }; }, 5000));

	ASSERT_TRUE(harness::loads_settled());
	ASSERT_EQ(0, harness::sh("mount -o remount,size=2m /tmp && "
				 "cat /dev/zero >/tmp/fill 2>/dev/null; test -s /tmp/fill && "
				 "test \"$(df --output=avail /tmp | tail -1)\" -eq 0")
			     .status);
	ip_it::rule second = first;
	second.id = 2;
	second.src_ip = "10.9.9.2";
	ASSERT_EQ(0, ip_it::add(second));
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"b.example"}]})").status);
	const std::string rule2 = "-A NEW_IP_FILTER -s 10.9.9.2/32 -p tcp -j DROP";
	EXPECT_TRUE(harness::wait_until(
		[&] { return harness::chain_rules("NEW_IP_FILTER") == strings{ rule1, rule2 }; },
		6000));
	EXPECT_TRUE(harness::wait_until(
		[] {
			return harness::ipset_members(DNS_SET) == strings{ "b.example", "a.example" };
		},
		6000));
	EXPECT_TRUE(harness::loads_settled());
	EXPECT_EQ(0, log_lines_with("trying again")) << harness::daemon_stderr();
	ASSERT_EQ(0, harness::sh("rm /tmp/fill").status);
}

/* /etc/config full, then read-only: the package keeps its old content and
 * stays readable, the failure is logged once, and the list is written by
 * itself once the storage takes it again. */
TEST_F(KernelLoads, SavesWaitForStorageThatIsFullOrReadOnly)
{
	ASSERT_EQ(0, harness::sh("mount -t tmpfs -o size=256k tmpfs /etc/config").status);
	start();
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":"one.example"}]})").status);
	ASSERT_TRUE(harness::wait_until(
		[] { return harness::uci_read("domain_filter").find("one.example") != std::string::npos; },
		5000));
	const std::string saved = harness::uci_read("domain_filter");

	static const struct {
		const char *name;
		const char *block, *unblock;
		const char *why;
	} rows[] = {
		{ "full", "cat /dev/zero >/etc/config/fill 2>/dev/null; test -s /etc/config/fill",
		  "rm /etc/config/fill", "No space left on device" },
		{ "read-only", "mount -o remount,ro /etc/config", "mount -o remount,rw /etc/config",
		  "Read-only file system" },
	};
	std::string before = saved;
	int n = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_EQ(0, harness::sh(r.block).status);
		std::string name = "late" + std::to_string(n++) + ".example";
		ASSERT_EQ(0, dns(R"({"action":"add","dns_array":[{"dns":")" + name + "\"}]}").status);
		const std::string failed = std::string("domain_filter: cannot save the list (") + r.why;
		EXPECT_TRUE(harness::wait_until([&] { return log_lines_with(failed) >= 1; }, 10000))
			<< harness::daemon_stderr();
		/* the retry a second later fails too, and is not logged */
		harness::sleep_ms(2500);
		bool ok = false;
		EXPECT_EQ(before, harness::uci_read("domain_filter", &ok)) << "the old package stays";
		EXPECT_TRUE(ok);
		EXPECT_EQ(1, log_lines_with(failed)) << harness::daemon_stderr();

		ASSERT_EQ(0, harness::sh(r.unblock).status);
		EXPECT_TRUE(harness::wait_until(
			[&] { return harness::uci_read("domain_filter").find(name) != std::string::npos; },
			10000));
		before = harness::uci_read("domain_filter");
	}
	/* what was answered is there after a restart */
	EXPECT_EQ(0, harness::daemon_stop());
	start();
	auto r = dns(R"({"action":"get"})");
	EXPECT_NE(std::string::npos, r.reply.find("late1.example")) << r.reply;
	EXPECT_NE(std::string::npos, r.reply.find("one.example")) << r.reply;
}

} // namespace
