/* Start-up and shutdown: the command lines in their order, the timers they
 * leave, the private working directory, logging and a start without bus. */
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core_test_util.h"

using namespace core_test;

namespace {

using lines = std::vector<std::string>;

/* a chain's restore as recorded: the command, then what it read */
std::string commit(const char *tool, const char *chain, std::initializer_list<const char *> rules)
{
	std::string t = std::string(tool) + " -w 10 -n\n*filter\n:" + chain + " - [0:0]\n";
	for (const char *r : rules)
		t += std::string("-A ") + chain + " " + r + "\n";
	return t + "COMMIT\n";
}

/* every recorded command, with what it read on stdin after a line break */
lines recorded()
{
	lines all = fake::commands;
	for (const auto &[i, text] : fake::inputs)
		if (i < all.size())
			all[i] += "\n" + text;
	return all;
}

/* each family in a commit of its own, the same lines for both */
#define MAC_RULES(listed, others) { \
	"-m conntrack --ctstate ESTABLISHED,RELATED -j RETURN", \
	"-m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j " listed, \
	"-m conntrack --ctstate NEW -j " others }
const lines mac_mode0 = {
	commit("iptables-restore", "NEW_MAC_FILTER", MAC_RULES("DROP", "RETURN")),
	commit("ip6tables-restore", "NEW_MAC_FILTER", MAC_RULES("DROP", "RETURN")),
};
const lines mac_mode1 = {
	commit("iptables-restore", "NEW_MAC_FILTER", MAC_RULES("RETURN", "DROP")),
	commit("ip6tables-restore", "NEW_MAC_FILTER", MAC_RULES("RETURN", "DROP")),
};
const lines domain_mode0 = {
	commit("iptables-restore", "DOMAIN_FILTER",
		{ "-m set --match-set domain_filter_dns_list src -j DROP" }),
};
const lines domain_mode1 = {
	commit("iptables-restore", "DOMAIN_FILTER",
		{ "-m set --match-set domain_filter_dns_list src -j RETURN", "-j DROP" }),
};

lines join(std::initializer_list<lines> parts)
{
	lines all;
	for (const auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

class Lifecycle : public daemon_fixture {
};

/* a temporary set a killed daemon left goes before the set is made */
const lines mac_create = { "ipset -q destroy mac_filter_mac_list_tmp",
	"ipset create mac_filter_mac_list hash:mac maxelem 65536" };
/* the way is chosen first: the probe for hash:dns succeeds here */
const lines domain_create = { "ipset -exist create domain_filter_dns_probe hash:dns",
	"ipset destroy domain_filter_dns_probe", "ipset -q destroy domain_filter_dns_list_tmp",
	"ipset create domain_filter_dns_list hash:dns maxelem 65536" };

TEST_F(Lifecycle, StartupOrder)
{
	static const struct {
		const char *name;
		const char *domain_pkg, *mac_pkg; /* null: no package */
		lines want;
	} rows[] = {
		{ "no packages", nullptr, nullptr,
			join({ mac_create, mac_mode0, domain_create, domain_mode0 }) },
		/* a mode is applied after its package is loaded */
		{ "both modes 1", "config save 'param'\n\toption mode '1'\n",
			"config save 'param'\n\toption mode '1'\n",
			join({ mac_create, mac_mode1, domain_create, domain_mode1 }) },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		TearDown();
		SetUp();
		if (r.domain_pkg)
			fake::write_package("domain_filter", r.domain_pkg);
		if (r.mac_pkg)
			fake::write_package("mac_filter", r.mac_pkg);
		start();
		EXPECT_EQ(r.want, recorded());
	}
}

TEST_F(Lifecycle, StartupState)
{
	start();
	EXPECT_TRUE(list_empty(&domain_cfg_list));
	EXPECT_TRUE(list_empty(&mac_cfg_list));
	EXPECT_TRUE(list_empty(&ip_cfg_list));
	EXPECT_TRUE(list_empty(&dev_list));
	EXPECT_EQ(0, domain_filter_mode);
	EXPECT_EQ(0, mac_filter_mode);

	/* the sets are refilled and the windows checked a second later;
	 * nothing is saved or compiled */
	static const struct {
		const char *name;
		struct uloop_timeout *t;
		bool pending;
	} timers[] = {
		{ "mac_ipset_timeout", &mac_ipset_timeout, true },
		{ "domain_ipset_timeout", &domain_ipset_timeout, true },
		{ "ip_time_check_timeout", &ip_time_check_timeout, true },
		{ "mac_save_timeout", &mac_save_timeout, false },
		{ "domain_save_timeout", &domain_save_timeout, false },
		{ "ip_save_timeout", &ip_save_timeout, false },
		{ "ip_rule_timeout", &ip_rule_timeout, false },
	};
	for (const auto &t : timers) {
		SCOPED_TRACE(t.name);
		EXPECT_EQ(t.pending, t.t->pending);
		if (t.pending) {
			int64_t left = uloop_timeout_remaining64(t.t);
			EXPECT_GT(left, 900);
			EXPECT_LE(left, 1000);
		}
	}

	/* the working directory is private to the daemon */
	struct stat st;
	ASSERT_EQ(0, lstat(workdir.c_str(), &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(0700u, st.st_mode & 07777);
}

const lines teardown = {
	"iptables -w 2 -F NEW_IP_FILTER",
	"iptables -w 2 -F DOMAIN_FILTER",
	"ipset destroy domain_filter_dns_list",
	"ipset -q destroy domain_filter_dns_list_tmp",
	"iptables -w 2 -F NEW_MAC_FILTER",
	"ip6tables -w 2 -F NEW_MAC_FILTER",
	"ipset destroy mac_filter_mac_list",
	"ipset -q destroy mac_filter_mac_list_tmp",
};

TEST_F(Lifecycle, ShutdownOrder)
{
	start();
	ASSERT_EQ(0, call(domain_filter_deal,
		"{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a.example\"}]}").status);
	ASSERT_EQ(0, call(mac_filter_deal,
		"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"00:00:00:00:00:01\",\"name\":\"a\"}]}").status);
	ASSERT_EQ(0, call(ip_filter_deal,
		"{\"action\":\"add\",\"name\":\"r\",\"enable\":1,\"id\":1,\"proto\":\"tcp\","
		"\"time_mode\":0,\"in_dev\":\"lan\",\"out_dev\":\"wan\",\"strategy\":0}").status);
	fake::commands.clear();

	started = false;
	EXPECT_EQ(0, domain_filter_finalize());

	/* a refill that was killed may have left its temporary set; the waits
	 * for the xtables lock fit the stop's budget */
	EXPECT_EQ(teardown, fake::commands);
	EXPECT_TRUE(list_empty(&domain_cfg_list));
	EXPECT_TRUE(list_empty(&mac_cfg_list));
	EXPECT_TRUE(list_empty(&ip_cfg_list));
	EXPECT_FALSE(ip_time_check_timeout.pending);
	/* the working directory stays */
	EXPECT_EQ(0, access(workdir.c_str(), F_OK));
}

/* A change answered less than a second before the stop is written at the
 * stop, from the list as it is then; a list without a pending save is not
 * written again. */
TEST_F(Lifecycle, StopWritesPendingSaves)
{
	static const struct {
		const char *name;
		method_fn fn;
		const char *json;
		const char *package, *holds;
	} changes[] = {
		{ "domain", domain_filter_deal,
			"{\"action\":\"add\",\"dns_array\":[{\"dns\":\"late.example\"}]}",
			"domain_filter", "late.example" },
		{ "mac", mac_filter_deal,
			"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"00:00:00:00:00:0a\",\"name\":\"late\"}]}",
			"mac_filter", "late" },
		{ "ip", ip_filter_deal,
			"{\"action\":\"add\",\"name\":\"late\",\"enable\":1,\"id\":1,\"proto\":\"tcp\","
			"\"time_mode\":0,\"in_dev\":\"lan\",\"out_dev\":\"wan\",\"strategy\":0}",
			"ip_filter", "late" },
	};
	for (const auto &changed : changes) {
		SCOPED_TRACE(changed.name);
		TearDown();
		SetUp();
		start();
		ASSERT_EQ(0, call(changed.fn, changed.json).status);
		started = false;
		domain_filter_finalize();
		for (const auto &c : changes) {
			std::string pkg = fake::read_package(c.package);
			if (&c == &changed)
				EXPECT_NE(std::string::npos, pkg.find(c.holds)) << pkg;
			else
				EXPECT_EQ("", pkg) << c.package << " was not changed";
		}
		EXPECT_FALSE(domain_save_timeout.pending);
		EXPECT_FALSE(mac_save_timeout.pending);
		EXPECT_FALSE(ip_save_timeout.pending);
	}
}

/* The first time check after start writes the IP chain even with no rule
 * in force: a chain left by a crashed run does not stay. */
TEST_F(Lifecycle, FirstTimeCheckWritesTheIpChain)
{
	start();
	ASSERT_TRUE(list_empty(&ip_cfg_list));
	ip_time_check(&ip_time_check_timeout);
	EXPECT_TRUE(ip_rule_timeout.pending);
	fake::commands.clear();
	uloop_timeout_cancel(&ip_rule_timeout);
	ip_rule_compile(&ip_rule_timeout);
	EXPECT_EQ((lines{ "iptables-restore -w 10 -n\n*filter\n:NEW_IP_FILTER -\nCOMMIT\n" }),
		recorded());

	/* once: the next checks compile only on a change */
	ip_time_check(&ip_time_check_timeout);
	EXPECT_FALSE(ip_rule_timeout.pending);
}

/* A load waiting to be tried again at the stop must never run: it would
 * refill a set or chain that the stop has just emptied. */
TEST_F(Lifecycle, ShutdownDropsWaitingLoads)
{
	start();
	ASSERT_EQ(0, call(domain_filter_deal,
		"{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a.example\"}]}").status);
	fake::outcomes = { { 0, "" }, { 1, "ipset v7.17: Kernel error received: busy\n" } };
	testing::internal::CaptureStderr();
	domain_ipset_rebuild(&domain_ipset_timeout);
	testing::internal::GetCapturedStderr();
	ASSERT_TRUE(domain_set_queue.retry.pending);
	fake::commands.clear();

	started = false;
	domain_filter_finalize();
	EXPECT_EQ(teardown, fake::commands);
	EXPECT_FALSE(domain_set_queue.retry.pending);
	/* nothing starts after the stop, not even on a request */
	domain_ipset_rebuild(&domain_ipset_timeout);
	EXPECT_EQ(teardown, fake::commands);
}

TEST(LogInit, StdioWithoutIdentityFromInfoUp)
{
	EXPECT_EQ(0, log_init());
	testing::internal::CaptureStderr();
	ulog(LOG_DEBUG, "dropped\n");
	ULOG_INFO("info %d\n", 1);
	ULOG_ERR("error\n");
	EXPECT_EQ("info 1\nerror\n", testing::internal::GetCapturedStderr());
}

/* With no bus the daemon goes on; teardown then has no object to remove. */
TEST(BusInit, NoBus)
{
	if (access("/var/run/ubus/ubus.sock", F_OK) == 0)
		GTEST_SKIP() << "a bus daemon listens on the default socket";
	log_init();
	testing::internal::CaptureStderr();
	EXPECT_EQ(-1, domain_filter_ubus_init());
	EXPECT_EQ("Failed to connect to ubus\n", testing::internal::GetCapturedStderr());
	EXPECT_EQ(nullptr, g_ubus_ctx);
	EXPECT_EQ(0, domain_filter_ubus_clean());
	EXPECT_EQ(nullptr, g_buf.head);
}

}
