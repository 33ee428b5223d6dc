/* Weekly windows against a controlled clock: the daemon runs under
 * faketime, starting a few seconds before a window opens or closes. */
#include <glob.h>

#include "ip_rules.h"

namespace {

using namespace ip_it;

/* libfaketime itself: the faketime wrapper keeps semaphores in the host's
 * /dev/shm under the pid, which the sandbox's own pid numbers collide with */
std::string libfaketime()
{
	glob_t g = {};
	std::string found;
	if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc)
		found = g.gl_pathv[0];
	globfree(&g);
	return found;
}

struct IpSchedule : Fixture {
	/* the clock starts at `when` and runs on from there; timers keep the
	 * real monotonic clock */
	void start_at(const char *when)
	{
		std::string lib = libfaketime();
		if (lib.empty())
			GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
		harness::daemon_options opt;
		opt.wrapper = { "env", "LD_PRELOAD=" + lib, std::string("FAKETIME=@") + when,
			"FAKETIME_DONT_FAKE_MONOTONIC=1",
			/* a sanitizer build wants its runtime first; the preload is ours */
			"ASAN_OPTIONS=verify_asan_link_order=0" };
		start(opt);
	}
};

const std::vector<std::string> drop_7 = { "-A NEW_IP_FILTER -s 192.168.1.7 -p tcp -j DROP" };

/* a weekend rule: Saturday and Sunday, whole days */
const rule weekend = { .src_ip = "192.168.1.7", .time_mode = 1, .strategy = 1 };

TEST_F(IpSchedule, RuleComesIntoForceWhenItsWindowOpens)
{
	long long t0 = harness::now_ms();
	start_at("2024-05-17 23:59:52"); /* a Friday */
	ASSERT_EQ(0, add(weekend));
	harness::sleep_ms(1500);
	/* the add's compile has run, the window is not open yet: as long as
	 * we look within its 8 s */
	auto early = harness::chain_rules("NEW_IP_FILTER");
	if (harness::now_ms() - t0 < 7000) {
		EXPECT_EQ(std::vector<std::string>{}, early);
	}
	/* Saturday begins within 8 s; a check every 10 s, then the compile */
	EXPECT_TRUE(chain_becomes(drop_7, 25000));
}

TEST_F(IpSchedule, RuleLeavesWhenItsWindowCloses)
{
	start_at("2024-05-19 23:59:52"); /* a Sunday */
	ASSERT_EQ(0, add(weekend));
	ASSERT_TRUE(chain_becomes(drop_7, 7000));
	/* Monday begins within 8 s */
	EXPECT_TRUE(chain_becomes({}, 25000));
}

TEST_F(IpSchedule, LoadedRuleFollowsItsCustomWindow)
{
	/* Wednesday only (bit 3), 13:00 to 13:05 */
	ASSERT_TRUE(harness::uci_write("ip_filter",
		"config ip_zone\n"
		"\toption name 'custom'\n\toption id '1'\n\toption enable '1'\n"
		"\toption src_ip '192.168.1.7'\n\toption dst_ip ''\n\toption proto 'tcp'\n"
		"\toption src_port ''\n\toption dst_port ''\n"
		"\toption time_mode '3'\n\toption day_flags '8'\n"
		"\toption start_h '13'\n\toption start_m '0'\n\toption end_h '13'\n\toption end_m '5'\n"
		"\toption in_dev 'all'\n\toption out_dev 'all'\n\toption strategy '1'\n"
		"config ip_zone\n"
		"\toption name 'thursday'\n\toption id '2'\n\toption enable '1'\n"
		"\toption src_ip '192.168.1.8'\n\toption proto 'tcp'\n"
		"\toption time_mode '3'\n\toption day_flags '16'\n"
		"\toption start_h '0'\n\toption start_m '0'\n\toption end_h '23'\n\toption end_m '59'\n"
		"\toption in_dev 'all'\n\toption out_dev 'all'\n\toption strategy '1'\n"));
	long long t0 = harness::now_ms();
	start_at("2024-05-15 12:59:54"); /* a Wednesday */
	harness::sleep_ms(2500);
	/* loaded rules stay out until a check finds them in their window,
	 * which opens 6 s after the start */
	auto early = harness::chain_rules("NEW_IP_FILTER");
	if (harness::now_ms() - t0 < 5000) {
		EXPECT_EQ(std::vector<std::string>{}, early);
	}
	EXPECT_TRUE(chain_becomes(drop_7, 20000));
}

TEST_F(IpSchedule, ClockBefore2020KeepsWindowsOut)
{
	start_at("2019-06-01 12:00:00"); /* a Saturday, but the clock is not trusted */
	ASSERT_EQ(0, add(weekend));
	rule always = { .id = 2, .src_ip = "192.168.1.9", .strategy = 1 };
	ASSERT_EQ(0, add(always));
	EXPECT_TRUE(chain_becomes({ "-A NEW_IP_FILTER -s 192.168.1.9 -p tcp -j DROP" }, 10000));
	harness::sleep_ms(1000);
	EXPECT_TRUE(chain_becomes({ "-A NEW_IP_FILTER -s 192.168.1.9 -p tcp -j DROP" }, 100));
}

}
